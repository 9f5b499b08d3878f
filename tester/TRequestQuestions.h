#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Platform/wininet.h"

/// The questions put to the user while one request runs (one object per request, on the stack):
/// the certificate dialog of the HTTP layer and any question the window asks itself. Their time is
/// the user's, not the network's; and the failure the client reports just before it offers a
/// certificate to the dialog is held back until the question is answered, so that the status
/// line does not announce an error the user may still wave through.
class TRequestQuestions final {
public:
    /// Shows a report text of the client on the status line.
    using ShowReport = std::function<void(const std::string& info)>;
    /// Says what the dialog that is about to open asks.
    using ShowQuestion = std::function<void(const InternetErrorDialogRequest& request)>;

    /// Wraps the HTTP layer's dialog hook for the life of the object.
    TRequestQuestions(ShowReport showReport, ShowQuestion showQuestion);
    ~TRequestQuestions();
    TRequestQuestions(const TRequestQuestions&) = delete;
    TRequestQuestions& operator=(const TRequestQuestions&) = delete;

    /// One report text of the client: shown at once, or held when it is a failure that a question
    /// may follow.
    void report(const std::string& info);
    /// Shows a held report; call it when the request has ended.
    void showHeldReport();

    /// Runs a question of the window's own, its time counted as the user's.
    template <typename Question> auto ask(Question question) {
        const TTimed timed(*this);
        return question();
    }

    /// Milliseconds spent in questions so far.
    [[nodiscard]] int64_t userMs() const;

private:
    class TTimed final {
    public:
        explicit TTimed(TRequestQuestions& questions);
        ~TTimed();
        TTimed(const TTimed&) = delete;
        TTimed& operator=(const TTimed&) = delete;

    private:
        TRequestQuestions& Questions;
        std::chrono::steady_clock::time_point Start;
    };

    InternetErrorDialogAnswer askDialog(const InternetErrorDialogRequest& request);

    ShowReport Show;
    ShowQuestion Question;
    InternetErrorDialogHook PreviousHook;
    std::optional<std::string> Held;
    std::chrono::steady_clock::duration UserTime{};
};
