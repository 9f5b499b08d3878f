#include "tester/TRequestQuestions.h"

#include <utility>

TRequestQuestions::TTimed::TTimed(TRequestQuestions& questions)
    : Questions(questions), Start(std::chrono::steady_clock::now()) {}

TRequestQuestions::TTimed::~TTimed() {
    Questions.UserTime += std::chrono::steady_clock::now() - Start;
}

TRequestQuestions::TRequestQuestions(ShowReport showReport, ShowQuestion showQuestion)
    : Show(std::move(showReport)), Question(std::move(showQuestion)) {
    PreviousHook = SetInternetErrorDialogHook({});
    // Without a hook every dialog counts as refused; so it stays.
    if (PreviousHook)
        SetInternetErrorDialogHook(
            [this](const InternetErrorDialogRequest& request) { return askDialog(request); });
}

TRequestQuestions::~TRequestQuestions() {
    SetInternetErrorDialogHook(std::move(PreviousHook));
    showHeldReport();
}

void TRequestQuestions::report(const std::string& info) {
    showHeldReport();
    // The client reports every failed send so; a certificate dialog may follow it.
    if (info.starts_with("Download error: "))
        Held = info;
    else
        Show(info);
}

void TRequestQuestions::showHeldReport() {
    if (Held)
        Show(*std::exchange(Held, std::nullopt));
}

InternetErrorDialogAnswer TRequestQuestions::askDialog(const InternetErrorDialogRequest& request) {
    const TTimed timed(*this);
    Question(request);
    InternetErrorDialogAnswer answer = PreviousHook(request);
    // Answered: the failure stands as reported, whatever comes of the next attempt.
    showHeldReport();
    return answer;
}

int64_t TRequestQuestions::userMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(UserTime).count();
}
