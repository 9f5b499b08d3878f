#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QKeySequence>
#include <QMainWindow>

#include "Library/unMessage.h"
#include "Library/unProfiles.h"
#include "tester/TTextView.h"
#include "ui_Unit1.h"

class QLabel;
class QMenu;
class QMessageBox;
class QTimer;
class TFindBar;
class TFocusFrame;
class THistoryClock;
class THistoryPanel;
class THistoryWriter;
class TRequestInFlight;
class TSuitePanel;
class TWindowSuiteRun;
class TXmlFormatter;
class TvtHTTPClient;
struct THistoryExchange;
struct THistoryRecord;

/// What the last Start sent and received, byte for byte, for copying and saving.
struct TExchange {
    std::string method; ///< "GET" or "POST"; empty when there is no exchange
    std::string url;
    std::string extraHeaders;   ///< the "Post headers" lines handed to the client
    std::string requestHeaders; ///< the request header block as the client recorded it
    TPackedBytes requestBody;
    std::string responseHeaders;
    /// Packed when it is large: the Response view holds its text beside it.
    TPackedBytes responseBody;
    /// Base64 SHA-256 of the public key of a server certificate the user accepted by hand
    /// for this request; empty when the certificate was verified.
    std::string acceptedPublicKey;
};

/// Where the window first opens: at `designed` when it fits inside `available` with a title bar
/// and borders, else smaller (down to `minimum`) and centred there.
[[nodiscard]] QRect firstPlacement(const QRect& available, const QRect& designed, const QSize& minimum);

/// The tester's one window. The controls are members under their Designer names
/// (eUrl, bGo, mRequest, ...); every user action is a slot named after its control.
class TfrmMain final : public QMainWindow, public Ui_TfrmMain {
    Q_OBJECT

public:
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    /// Session identifier of the last "Download response".
    std::string lastid;
    /// The "Post data" text as the window was created; set once by FormCreate.
    std::string template_;

    /// Puts `info` on the status line and paints it at once, without handling other events.
    void progressReport(const std::string& info);

    /// Appends one record to the activity log in the working directory; throws EInOutError.
    void ADDTOLOG(const std::string& title, std::string_view text);

    /// The status line's text.
    [[nodiscard]] std::string statusText() const;

    /// Shows the text of an error that ended an action. Tests replace it so that no modal
    /// box ever appears; the default is the standard error box.
    static std::function<void(const std::string& message)> errorBox;

    /// The standard error box: application title as caption, error icon, errorBoxText.
    static void showStandardErrorBox(const std::string& message);
    /// That box, built but not shown; its text is plain text, never markup.
    [[nodiscard]] static std::unique_ptr<QMessageBox> standardErrorBox(const std::string& message);

    /// Asks a yes-or-no question; true for yes. Tests replace it; the default is the standard
    /// question box, with No as the answer to Enter.
    static std::function<bool(const std::string& question)> questionBox;
    /// The standard question box: application title as caption, Yes and No.
    static bool showStandardQuestionBox(const std::string& question);
    /// That box, built but not shown.
    [[nodiscard]] static std::unique_ptr<QMessageBox> standardQuestionBox(const std::string& question);
    /// The error box's text: `message` with a full stop added when it has none.
    [[nodiscard]] static QString errorBoxText(const std::string& message);

    /// The application title shown in the task bar and in the error box.
    static const char* const ApplicationTitle;

    /// Asks where to save a body; an empty name means the user cancelled. Tests replace
    /// it so that no file dialog appears; the default is the standard save dialog.
    static std::function<QString(QWidget* parent, const QString& suggestedName)> saveFileName;

    /// Response bodies from this size on are kept packed beside the Response view's document.
    static size_t PackedBodyBytes;

    /// Asks for a line of text (a profile's name), starting from `initial`; none when the user
    /// cancels. Tests replace it; the default is the standard input dialog.
    static std::function<std::optional<std::string>(const std::string& prompt, const std::string& initial)>
        textInputBox;
    /// Asks which profile file to write (`forSaving`) or read; empty when the user cancels.
    /// Tests replace it; the default is the standard file dialog.
    static std::function<QString(QWidget* parent, bool forSaving, const QString& suggestedName)>
        profileFileName;
    /// Asks before a message goes to a production gateway; true to send it. Tests replace it;
    /// the default is standardProductionBox.
    static std::function<bool(const std::string& question)> productionBox;
    /// The question before a production send, built but not shown: Send and Cancel, Cancel
    /// the answer to Enter and Escape.
    [[nodiscard]] static std::unique_ptr<QMessageBox> standardProductionBox(const std::string& question);
    static bool showStandardProductionBox(const std::string& question);

    /// The chosen partner profile; empty for none.
    [[nodiscard]] const std::string& chosenProfile() const { return ChosenProfile; }

    /// The last request and response; empty before the first Start and while one runs.
    [[nodiscard]] const TExchange& lastExchange() const { return LastExchange; }
    /// The context menu of the Request or Response view: the view's own entries, word
    /// wrap, and copying or saving parts of the last exchange. The caller owns it.
    [[nodiscard]] QMenu* createViewMenu(TTextView* view);
    /// Whether the Formatted tab is still being filled.
    [[nodiscard]] bool isFormatting() const { return Formatter != nullptr; }
    /// The curl command line that sends the last request again.
    [[nodiscard]] std::string curlCommandOfLastRequest() const;
    /// The context menu of a console control (the address, "Post headers", "Post data"): the
    /// control's own entries and "Paste curl command". The caller owns it.
    [[nodiscard]] QMenu* createConsoleMenu(QWidget* control);
    /// Fills the method, the address, "Post headers" and "Post data" from the curl command on
    /// the clipboard. A command it cannot take, or whose body "Post data" would not keep whole,
    /// changes nothing and goes to the error box; the status line says what "Post data" changes
    /// of the body's line ends.
    void pasteCurlCommand();
    /// The curl command line that sends `exchange`'s request again.
    [[nodiscard]] static std::string curlCommandOfExchange(const TExchange& exchange);

    /// The "History" tab.
    [[nodiscard]] THistoryPanel* historyPanel() const { return HistoryTab; }
    /// The "Suites" tab.
    [[nodiscard]] TSuitePanel* suitePanel() const { return SuitesTab; }
    /// Asks for the folder of suite files to list; empty when the user cancels. Tests replace
    /// it; the default is the standard folder dialog.
    static std::function<QString(QWidget* parent, const QString& start)> suiteFolderName;
    /// The keys of a suite's Run and Stop.
    static const QKeySequence SuiteRunKeys;
    static const QKeySequence SuiteStopKeys;

    /// The keys of "Post a message", "Download response" and "Confirm response".
    static const QKeySequence PostMessageKeys;
    static const QKeySequence DownloadKeys;
    static const QKeySequence ConfirmKeys;
    /// The frame around the control that has the focus.
    [[nodiscard]] TFocusFrame* focusFrame() const { return FocusFrame; }

public Q_SLOTS:
    void FormCreate();
    void bGoClick();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void bSaveClick();
    /// Cancels the running request (Escape does the same).
    void bCancelClick();
    /// A profile was chosen in cbProfile: its values replace the fields.
    void cbProfileChange(int index);
    void ProfileNewClick();
    void ProfileRenameClick();
    void ProfileDeleteClick();
    void ProfileProductionClick(bool production);
    void ProfileExportClick();
    void ProfileImportClick();

protected:
    /// Keeps the window's placement for the next start.
    void closeEvent(QCloseEvent* event) override;
    /// A new font sizes the fields again; a new palette colours the outcome line again.
    void changeEvent(QEvent* event) override;
    /// Runs one action; an error it raises ends it and goes to the error box.
    void runAction(const std::function<void()>& action);

private:
    void startRequest();
    /// Download and confirmation: a GET of `address` (with the session id of the last
    /// download), its address logged under `title` first.
    void sendSessionRequest(const char* title, const char* action, const std::string& address);
    /// A curl command where the address goes: asks whether to paste it as a command; it is
    /// never sent as an address (Unit1Curl.cpp).
    void offerCurlPaste();
    void pasteCurlCommandText(const std::string& command);
    /// A curl command on the clipboard, pasted into the address: asks whether to paste it as a
    /// command; true when it did (Unit1Curl.cpp). No pastes it as text.
    bool offerCurlPasteOfClipboard();
    /// Composes a message request with `fields` into "Post data", to be posted to `url`.
    void composeMessageTo(const std::string& url, const TMessageFields& fields);

    // The history of exchanges (Unit1History.cpp).
    void installHistory();
    void openHistory();
    void refreshHistory();
    /// Keeps the exchange in the history; a large one is written on a thread of its own, once
    /// it has copied the bodies (`whileCopying` runs meanwhile).
    void keepInHistory(const TvtHTTPClient& client, const THistoryExchange& exchange,
                       const THistoryClock& clock, const std::function<void()>& whileCopying = {});
    void writeHistoryInBackground(std::shared_ptr<THistoryRecord> record, std::string_view requestBody,
                                  std::string_view responseBody, const std::function<void()>& whileCopying);
    void waitForHistory();
    /// Waits for the entry being written, `whileWaiting` running meanwhile.
    void waitForHistoryWhile(const std::function<void()>& whileWaiting);
    [[nodiscard]] std::optional<THistoryRecord> historyRecordOf(int64_t id);
    void showHistoryEntry(int64_t id);
    void loadHistoryEntry(int64_t id);
    void composeAgain(int64_t id);
    void deleteHistoryEntry(int64_t id);
    /// Loads the stored configuration fields; the last step of FormCreate.
    void loadSettings();
    /// Keeps the damaged store aside and says so; returns what it said.
    std::string setAsideDamagedStore();
    /// Saves every configuration field it can; throws naming each one it could not save.
    void saveSettings();
    /// The control of a stored configuration value, found by the value's name.
    [[nodiscard]] QWidget* storedField(const char* name) const;
    /// The nine configuration fields' texts, and setting them.
    [[nodiscard]] TSettingsTexts settingsTexts() const;
    /// The texts as Save stores them: without the Authorization lines of "Post headers", secrets
    /// that are not kept in clear. `notice` says so when there were any, else it is empty.
    [[nodiscard]] TSettingsTexts settingsTextsToStore(std::string& notice) const;
    void showSettingsTexts(const TSettingsTexts& texts);

    // The suites tab (Unit1Suites.cpp).
    friend class TWindowSuiteRun;
    void installSuites();
    void openSuites();
    void chooseSuiteFolder();
    void writeNewSuite();
    /// Runs the suite in the editor with the chosen profile; only the rows whose steps did not
    /// hold in the last run when `failedOnly`.
    void runSuite(bool failedOnly);
    void stopSuite();
    /// "Check again": the suite in the editor judged by the newest run of it the history kept.
    void checkSuiteAgain();
    void showSuiteStep(int index, int attempt);
    void showSuiteNodes(const std::vector<std::string>& nodes);
    /// "Save as suite…" in the History tab: a suite of the selected exchanges, opened in the Suites tab.
    void saveSuiteFromHistory();
    /// Writes the last run's report in the format (a TSuitePanel::TReportFormat) to a file asked for.
    void exportSuiteReport(int format);
    [[nodiscard]] std::string rememberedSuiteFolder() const;
    void rememberSuiteFolder(const std::string& folder) const;

    // Partner profiles (Unit1Profiles.cpp).
    void installProfiles();
    void fillProfileList(const std::string& selected);
    void switchProfile(const std::string& name);
    void showChosenProfile();
    void restoreChosenProfile();
    /// The profile chosen at the last Save, kept with the window's placement (Unit1Placement.cpp).
    [[nodiscard]] std::string rememberedProfile() const;
    void rememberChosenProfile() const;
    /// The production profile whose Sending URL `url` is (the chosen one's or any other's).
    [[nodiscard]] std::optional<std::string> productionProfileOf(const std::string& url) const;
    /// False when the user does not want the POST to `url` sent to the production gateway.
    [[nodiscard]] bool productionSendConfirmed(const std::string& url);
    /// False when the user does not want a POST redirected from `from` to `next` to go on there:
    /// a 307 or 308 would post the message to the production gateway.
    [[nodiscard]] bool productionRedirectConfirmed(const std::string& from, const std::string& next);
    void connectHandlers();

    // Keyboard and find (Unit1Keys.cpp).
    void installKeyboard();
    /// "Insert tab character" in a memo's menu: Tab itself moves the focus on.
    void addInsertTab(QMenu* menu, QPlainTextEdit* memo);
    void openFind();
    void findAgain(bool forward);
    [[nodiscard]] QWidget* findTarget() const;

    // The views around an exchange (Unit1Views.cpp).
    void installViews();
    void installConsoleMenus();
    void keepExchange(TExchange exchange);
    void fillFormatted();
    void formatSome();
    void stopFormatting();
    void endFormatting();
    void setWordWrap(TTextView* view, bool wrap);
    /// Puts `bytes` on the clipboard exactly, as text and as octet-stream data; the status line
    /// says when they are not valid UTF-8 (`what` names them).
    void copyBytes(const std::string& bytes, const std::string& what);
    void saveBody(const TPackedBytes& body, const QString& suggestedName);

    // Placement and view options kept between runs (Unit1Placement.cpp).
    void restoreWindowState();
    void saveWindowState() const;
    /// The designed size, or less on a smaller screen, inside the screen's available area.
    void placeFirstTime();
    /// Small screens and large fonts: the panes keep two lines and scroll, the fields are as
    /// wide as their font needs.
    void letPanesGiveWay();
    void sizeFieldsFromFont();

    QLabel* StatusPanel = nullptr;
    TFindBar* FindBar = nullptr;
    TFocusFrame* FocusFrame = nullptr;
    TExchange LastExchange;
    // Which exchange the Formatted tab shows; it is filled when it is shown.
    unsigned ExchangeNumber = 0;
    unsigned FormattedNumber = 0;
    // The response body being formatted, a slice at a time while the Formatted tab is shown.
    std::unique_ptr<TXmlFormatter> Formatter;
    QTimer* FormatTimer = nullptr;
    /// The request that runs now, if any.
    TRequestInFlight* InFlight = nullptr;
    std::unique_ptr<THistoryWriter> HistoryWriter;
    THistoryPanel* HistoryTab = nullptr;
    TSuitePanel* SuitesTab = nullptr;
    /// A large entry being masked and written on a thread of its own.
    std::future<void> HistoryJob;
    /// What the next Start is for, when a partner action fires it: its name and session id.
    std::string NextAction;
    std::string NextSessionId;
    /// The id of the message that "Post a message" put into "Post data", until a Start sends it.
    std::string ComposedId;
    /// Stored values that the load could not read, and why; Save asks before writing over them.
    std::vector<std::string> UnreadSettings;
    std::string UnreadReason;
    /// The chosen profile, its production mark and its stored Sending URL.
    std::string ChosenProfile;
    bool ChosenIsProduction = false;
    std::string ChosenSendingUrl;
    /// The fields as last loaded or saved, to tell unsaved changes.
    TSettingsTexts FieldsAsLoaded;
    QString BaseTitle;
};
