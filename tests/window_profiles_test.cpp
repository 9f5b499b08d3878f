/*
 * Drives the main window over a sandboxed settings store to check how named profiles are chosen,
 * saved, imported and guarded when marked as production. Profiles are mostly put into the store
 * first and the window is started after that, so that it finds them; the tests then work its
 * controls and compare the fields, the store and what a local server received. Questions, errors,
 * typed names and file choices go through replaceable static hooks, which the fixture points at
 * recorders. A test sets the answer before the step that asks, and the count of recorded questions
 * shows whether the window asked at all.
 */
#include "tester/Unit1.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "Library/unProfiles.h"
#include "Library/unRegistry.h"
#include "LoopbackServer.h"
#include "ScopedOverride.h"
#include "ScopedWindowOverride.h"
#include "SettingsSandbox.h"
#include "TempWorkingDir.h"

namespace {

// A full set of settings, keyed by the names of the controls. Whole maps are compared with what
// the fields show, so a setting added to SettingsValues needs an entry here too. Each partner gets
// a different name, password and header, which makes a mix of two profiles visible. The header
// ends in a line break because the memo's text is read back with one.
TSettingsTexts gatewayValues(const std::string& base, const std::string& partner) {
    return {
        {"ePartnerName", partner},
        {"ePartnerKey", partner + " pass"},
        {"eReceiver", base + "/receiver"},
        {"eSender", base + "/sender"},
        {"eConfirm", base + "/confirm"},
        {"ePhoneNumber", "9999290001"},
        {"eSuffix", "445566"},
        {"mHeaders", "X-Partner: " + partner + "\r\n"},
        {"ePhoneTo", "+42000000001"},
    };
}

// The items in display order, with the entry for no profile included.
std::vector<std::string> comboItems(const QComboBox& combo) {
    std::vector<std::string> items;
    for (int index = 0; index < combo.count(); ++index)
        items.push_back(combo.itemText(index).toStdString());
    return items;
}

// Changes the index as a user's choice would, but works on a disabled box too, which the last test
// makes use of. The assertion leaves only this helper: with an unknown name the test is marked as
// failed and carries on with the old profile.
void choose(TfrmMain& form, const std::string& name) {
    const int index = form.cbProfile->findText(QString::fromStdString(name));
    ASSERT_GE(index, 0) << name;
    form.cbProfile->setCurrentIndex(index);
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing action
// is reported by name here, before the caller uses the null pointer.
QAction* action(TfrmMain& form, const char* name) {
    auto* found = form.findChild<QAction*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// A window as the program makes it, over a sandboxed store, with every box and dialog
// replaced by a recorder that gives the test's answers.
class ProfileWindow : public testing::Test {
protected:
    // Creates the window without showing it, so visibility has to be asked relative to the window.
    // Profiles saved before this call are in its list.
    std::unique_ptr<TfrmMain> startWindow() {
        auto form = std::make_unique<TfrmMain>();
        form->FormCreate();
        return form;
    }

    // Reads every setting from the control that bears its name, so the result can be compared
    // directly with a stored profile. Multi-line settings live in a QPlainTextEdit, which is tried
    // first; the rest must be a QLineEdit.
    TSettingsTexts fields(TfrmMain& form) {
        TSettingsTexts texts;
        for (const TSettingsValue& value : SettingsValues) {
            const QString name = QString::fromLatin1(value.name);
            if (auto* memo = form.findChild<QPlainTextEdit*>(name))
                texts[value.name] = textOf(memo);
            else
                texts[value.name] = textOf(form.findChild<QLineEdit*>(name));
        }
        return texts;
    }

    // Declared before the hooks below, so the hooks are put back first when the fixture ends,
    // while the vectors and answers their lambdas use still exist.
    SettingsSandbox Sandbox;
    TTempWorkingDir WorkingDir;
    std::vector<std::string> Errors;
    std::vector<std::string> Questions;
    // The answer to ordinary questions, yes unless a test says otherwise.
    bool Answer = true;
    std::vector<std::string> ProductionQuestions;
    // Starts as no, so a test that forgets to allow a production POST sends nothing.
    bool SendToProduction = false;
    std::optional<std::string> TypedName;
    QString ChosenFile;
    ScopedErrorBox ErrorBox{[this](const std::string& message) {
        Errors.push_back(message);
    }};
    // Answer is read when the question comes, so a test can change it between two steps.
    ScopedQuestionBox QuestionBox{[this](const std::string& question) {
        Questions.push_back(question);
        return Answer;
    }};
    // Kept apart from the ordinary questions, so that one about unsaved changes cannot be counted
    // as one about production.
    ScopedOverride<std::function<bool(const std::string&)>> ProductionBox{
        TfrmMain::productionBox, [this](const std::string& question) {
            ProductionQuestions.push_back(question);
            return SendToProduction;
        }};
    ScopedOverride<std::function<std::optional<std::string>(const std::string&, const std::string&)>>
        InputBox{TfrmMain::textInputBox, [this](const std::string&, const std::string&) {
                     return TypedName;
                 }};
    // Gives the same path for opening and saving, which lets a test export to a file and import it
    // again without touching ChosenFile.
    ScopedOverride<std::function<QString(QWidget*, bool, const QString&)>> FileDialog{
        TfrmMain::profileFileName, [this](QWidget*, bool, const QString&) {
            return ChosenFile;
        }};
};

// Follows one window through choosing, refusing, editing and saving, then a second window that
// must pick up what the first one saved.
TEST_F(ProfileWindow, ChoosingAProfileLoadsItAndAsksBeforeUnsavedChangesAreLost) {
    saveProfileValues("staging", gatewayValues("https://stage.example", "Stage_01"));
    saveProfileValues("live", gatewayValues("https://live.example", "Live_01"));
    auto form = startWindow();
    // The entry for no profile stands first and the names follow in alphabetical order, although
    // staging was saved before live.
    EXPECT_EQ(comboItems(*form->cbProfile), (std::vector<std::string>{"(no profile)", "live", "staging"}));
    EXPECT_EQ(form->cbProfile->currentIndex(), 0);

    choose(*form, "staging");
    // Nothing had been edited yet, so there was nothing to ask about.
    EXPECT_TRUE(Questions.empty());
    EXPECT_EQ(fields(*form), gatewayValues("https://stage.example", "Stage_01"));
    EXPECT_EQ(form->chosenProfile(), "staging");

    // An edit without a save is what makes the next choice ask.
    setTextOf(form->eSuffix, "edited");
    Answer = false;
    choose(*form, "live");
    ASSERT_EQ(Questions.size(), 1U);
    EXPECT_NE(Questions[0].find("not saved"), std::string::npos) << Questions[0];
    // After a no, the box must go back to the old name; otherwise it would name a profile whose
    // values are not in the fields.
    EXPECT_EQ(form->cbProfile->currentText().toStdString(), "staging");
    EXPECT_EQ(textOf(form->eSuffix), "edited");

    Answer = true;
    choose(*form, "live");
    // One more question than before, so the yes was asked for once and putting the box back had
    // not asked by itself.
    EXPECT_EQ(Questions.size(), 2U);
    EXPECT_EQ(fields(*form), gatewayValues("https://live.example", "Live_01"));

    // Switching never wrote the main settings; Save writes the profile and them.
    EXPECT_EQ(vtLoadFromreg(SettingsKeyPath, "ePartnerName", "none"), "none");
    setTextOf(form->eSuffix, "998877");
    form->bSave->click();
    EXPECT_TRUE(Errors.empty());
    EXPECT_EQ(vtLoadFromreg(SettingsKeyPath, "eSuffix", ""), "998877");
    EXPECT_EQ(loadProfile("live").values.at("eSuffix"), "998877");
    // The profile that was left keeps its own suffix; Save touches only the chosen one and the
    // main settings.
    EXPECT_EQ(loadProfile("staging").values.at("eSuffix"), "445566");

    // The next start shows the saved fields with their profile chosen.
    form.reset();
    // The first window is gone, so everything this one shows comes from the store.
    auto again = startWindow();
    EXPECT_EQ(again->cbProfile->currentText().toStdString(), "live");
    EXPECT_EQ(textOf(again->eSuffix), "998877");
    EXPECT_EQ(textOf(again->ePartnerKey), "Live_01 pass");

    // "(no profile)" keeps the fields; nothing to lose, nothing asked.
    Questions.clear();
    // Questions was emptied just before, so the check below sees only this step. The fields equal
    // what was saved, and they stay as they are.
    choose(*again, "(no profile)");
    EXPECT_TRUE(Questions.empty());
    EXPECT_EQ(again->chosenProfile(), "");
    EXPECT_EQ(textOf(again->eSuffix), "998877");
}

// Takes one production profile through cancel, send, download, leaving and unmarking. The counters
// on the server tell whether a message really went out, whatever the window says.
TEST_F(ProfileWindow, AProductionProfileShowsItselfAndAsksBeforeEachPostToItsSendingUrl) {
    LoopbackServer gateway;
    // Atomic because the server's handlers count on another thread than the one that reads the
    // result.
    std::atomic<int> posts{0};
    std::atomic<int> gets{0};
    gateway.routes().Post("/receiver", [&](const httplib::Request&, httplib::Response& res) {
        ++posts;
        res.set_content("<receipt status=\"accepted\" />", "text/xml");
    });
    gateway.routes().Get("/sender", [&](const httplib::Request&, httplib::Response& res) {
        ++gets;
        res.set_content("<reports count=\"0\" />", "text/xml");
    });
    gateway.start();
    TSettingsTexts live = gatewayValues("http://127.0.0.1", "Live_01");
    // Only the two addresses used here point at the local server; the others keep their
    // placeholder host and are not called.
    live["eReceiver"] = gateway.url("/receiver");
    live["eSender"] = gateway.url("/sender");
    saveProfileValues("live", live);
    // The mark is stored beside the values and not among them, so it takes a call of its own.
    setProfileProduction("live", true);

    auto form = startWindow();
    const QString plainTitle = form->windowTitle();
    // The window is never shown, so isVisible would be false in any case. isVisibleTo tells
    // whether the band would appear if the window did.
    EXPECT_FALSE(form->lProductionBand->isVisibleTo(form.get()));
    choose(*form, "live");
    EXPECT_EQ(form->windowTitle(), plainTitle + QStringLiteral(" - live (production)"));
    EXPECT_TRUE(form->lProductionBand->isVisibleTo(form.get()));
    EXPECT_NE(form->lProductionBand->text().indexOf(QStringLiteral("live")), -1);
    EXPECT_TRUE(action(*form, "aProfileProduction")->isChecked());

    // Cancel: nothing goes out and the composed message stays.
    form->Button2->click();
    // Kept so that a cancelled send can be shown to leave the message untouched.
    const std::string composed = textOf(form->mRequest);
    SendToProduction = false;
    form->bGo->click();
    EXPECT_EQ(ProductionQuestions.size(), 1U);
    EXPECT_EQ(posts.load(), 0);
    EXPECT_EQ(textOf(form->mRequest), composed);

    SendToProduction = true;
    form->bGo->click();
    // The earlier answer is not remembered: each click on Start asks again.
    EXPECT_EQ(ProductionQuestions.size(), 2U);
    EXPECT_EQ(posts.load(), 1);
    // The question must name the address, so that the user can see where the message would go.
    EXPECT_NE(ProductionQuestions[1].find(gateway.url("/receiver")), std::string::npos)
        << ProductionQuestions[1];

    // The next message asks again; a download is no message and asks nothing.
    form->Button2->click();
    SendToProduction = false;
    form->bGo->click();
    EXPECT_EQ(ProductionQuestions.size(), 3U);
    // Fetches from the /sender address with a GET. SendToProduction is still false, so the count
    // of 1 shows that the guard did not step in.
    form->Button1->click();
    EXPECT_EQ(gets.load(), 1);
    EXPECT_EQ(ProductionQuestions.size(), 3U);

    // Leaving the profile keeps its fields, and the guard with them.
    choose(*form, "(no profile)");
    // The title loses its warning, but the production address is still in the fields, so the POST
    // below must be asked about all the same.
    EXPECT_EQ(form->windowTitle(), plainTitle);
    form->Button2->click();
    form->bGo->click();
    ASSERT_EQ(ProductionQuestions.size(), 4U);
    // No profile is chosen now, yet the question names the one the address belongs to. The answer
    // is still no, which keeps the count of posts at 1.
    EXPECT_NE(ProductionQuestions[3].find("'live'"), std::string::npos) << ProductionQuestions[3];
    EXPECT_EQ(posts.load(), 1);
    choose(*form, "live");

    // Unmarked, it is an ordinary profile again.
    action(*form, "aProfileProduction")->trigger();
    // Triggering the checked action takes the mark away, in the store as well as in the window.
    EXPECT_FALSE(loadProfile("live").production);
    EXPECT_EQ(form->windowTitle(), plainTitle);
    EXPECT_FALSE(form->lProductionBand->isVisibleTo(form.get()));
    form->Button2->click();
    form->bGo->click();
    // The answer is still set to no, so the second post could only go out because no question
    // came.
    EXPECT_EQ(ProductionQuestions.size(), 4U);
    EXPECT_EQ(posts.load(), 2);
    EXPECT_TRUE(Errors.empty());
}

// The Sending URL typed into the fields of a production profile, not yet saved, is that
// profile's address as much as the one it was saved with.
TEST_F(ProfileWindow, AnEditedUnsavedSendingUrlOfAProductionProfileIsAskedAbout) {
    LoopbackServer gateway;
    std::atomic<int> posts{0};
    // Both paths share one counter, so a message that slips through to either of them is noticed.
    for (const char* path : {"/receiver", "/edited"})
        gateway.routes().Post(path, [&](const httplib::Request&, httplib::Response& res) {
            ++posts;
            res.set_content("<receipt status=\"accepted\" />", "text/xml");
        });
    gateway.start();
    TSettingsTexts live = gatewayValues("http://127.0.0.1", "Live_01");
    live["eReceiver"] = gateway.url("/receiver");
    saveProfileValues("live", live);
    setProfileProduction("live", true);
    auto form = startWindow();
    choose(*form, "live");

    // Changed in the field only; the store still has /receiver as the sending address.
    setTextOf(form->eReceiver, gateway.url("/edited"));
    form->Button2->click();
    // Composing copies the edited address into the request. If it did not, the question below
    // would be about the saved address and prove nothing.
    ASSERT_EQ(textOf(form->eUrl), gateway.url("/edited"));
    SendToProduction = false;
    form->bGo->click();
    ASSERT_EQ(ProductionQuestions.size(), 1U);
    EXPECT_NE(ProductionQuestions[0].find("'live'"), std::string::npos) << ProductionQuestions[0];
    EXPECT_NE(ProductionQuestions[0].find(gateway.url("/edited")), std::string::npos)
        << ProductionQuestions[0];
    EXPECT_EQ(posts.load(), 0);

    // The saved one is still guarded.
    setTextOf(form->eUrl, gateway.url("/receiver"));
    form->bGo->click();
    EXPECT_EQ(ProductionQuestions.size(), 2U);
    EXPECT_EQ(posts.load(), 0);
    // With a yes the message goes out, so the two zero counts above were due to the answers.
    SendToProduction = true;
    form->bGo->click();
    EXPECT_EQ(ProductionQuestions.size(), 3U);
    EXPECT_EQ(posts.load(), 1);
    EXPECT_TRUE(Errors.empty());
}

// The guard must recognise an address by what it means and not by its letters, and it must also
// look at where a redirect leads.
TEST_F(ProfileWindow, EverySpellingOfAProductionAddressAndARedirectToItAreAskedAbout) {
    LoopbackServer gateway;
    std::atomic<int> productionPosts{0};
    std::atomic<int> stagingPosts{0};
    gateway.routes().Post("/premiumsms/receiver", [&](const httplib::Request&, httplib::Response& res) {
        ++productionPosts;
        res.set_content("<receipt status=\"accepted\" />", "text/xml");
    });
    // These two statuses tell the client to repeat the request with the same method and body, so
    // the message itself would travel on to production. The status is captured by value because
    // the loop variable is gone when the handler runs.
    for (const int status : {307, 308})
        gateway.routes().Post("/staging/" + std::to_string(status),
                              [&, status](const httplib::Request&, httplib::Response& res) {
                                  ++stagingPosts;
                                  res.status = status;
                                  res.set_header("Location", gateway.url("/premiumsms/receiver"));
                              });
    gateway.start();
    saveProfileValues("live", {{"eReceiver", gateway.url("/premiumsms/receiver")}});
    setProfileProduction("live", true);
    // This host is never contacted, since each question about it is answered with no. It stands
    // for https, where the port may be left out.
    saveProfileValues("remote", {{"eReceiver", "https://gw.example/premiumsms/receiver"}});
    setProfileProduction("remote", true);
    auto form = startWindow();
    form->rbPOST->setChecked(true);
    // Sets the address and body afresh for every send. The method is chosen once, above, and
    // stays.
    const auto post = [&](const std::string& url) {
        setTextOf(form->eUrl, url);
        setTextOf(form->mRequest, "<message />");
        form->bGo->click();
    };

    const std::string port = std::to_string(gateway.port());
    // Each line differs from the stored address in form only. Dot segments fall away, so
    // /x/../receiver is /receiver; %72 is "r" and %70 is "p"; a slash at the end makes no
    // difference. Scheme and host ignore case. An empty port, 443 and 0443 all mean the default
    // port of https, and the part after # is not sent to the server.
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"http://127.0.0.1:" + port + "/premiumsms/./receiver", "live"},
        {"http://127.0.0.1:" + port + "/premiumsms/x/../receiver", "live"},
        {"http://127.0.0.1:" + port + "/premiumsms/%72eceiver", "live"},
        {"http://127.0.0.1:" + port + "/%70remiumsms/receiver/", "live"},
        {"HTTPS://GW.EXAMPLE/premiumsms/receiver", "remote"},
        {"https://gw.example:/premiumsms/receiver", "remote"},
        {"https://gw.example:443/premiumsms/receiver", "remote"},
        {"https://gw.example:0443/premiumsms/./receiver#top", "remote"},
    };
    SendToProduction = false;
    for (const auto& [url, profile] : spellings) {
        post(url);
        ASSERT_FALSE(ProductionQuestions.empty()) << url;
        // The profile's name in quotes proves that the address was matched to the right one of the
        // two.
        EXPECT_NE(ProductionQuestions.back().find("'" + profile + "'"), std::string::npos)
            << ProductionQuestions.back();
    }
    // One question per spelling: none got past the guard and none was asked about twice.
    EXPECT_EQ(ProductionQuestions.size(), spellings.size());
    EXPECT_EQ(productionPosts.load(), 0);

    // Elsewhere no question comes before the POST; the redirect to production asks first.
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        ProductionQuestions.clear();
        post(gateway.url("/staging/" + std::to_string(status)));
        // The staging address itself raised no question, so this single one came from the
        // redirect.
        ASSERT_EQ(ProductionQuestions.size(), 1U);
        EXPECT_NE(
            ProductionQuestions[0].find("redirects this POST to " + gateway.url("/premiumsms/receiver")),
            std::string::npos)
            << ProductionQuestions[0];
        EXPECT_NE(ProductionQuestions[0].find("'live'"), std::string::npos) << ProductionQuestions[0];
        // The question comes before the redirect is followed, so after a no the production server
        // has received nothing.
        EXPECT_EQ(productionPosts.load(), 0);
    }
    // Both first requests did reach staging, one for each status.
    EXPECT_EQ(stagingPosts.load(), 2);

    SendToProduction = true;
    // With a yes, one click makes two posts: staging goes from 2 to 3 and production from 0 to 1.
    post(gateway.url("/staging/307"));
    EXPECT_EQ(productionPosts.load(), 1);
    EXPECT_EQ(stagingPosts.load(), 3);
}

// An import can point a stored profile at another host. Its password and authorization would then
// go to that host, so the user has to agree to keeping them.
TEST_F(ProfileWindow, AnImportThatMovesAProfileToAnotherHostAsksBeforeItKeepsItsSecrets) {
    TSettingsTexts stored = gatewayValues("https://stage.example", "Stage_01");
    // The second header carries credentials; the first is an ordinary one that the file also sets.
    stored["mHeaders"] = "X-Partner: Stage_01\r\nAuthorization: Basic c2VjcmV0\r\n";
    saveProfileValues("team", stored);
    // Only the sending address changes its host; the other two stay where they were. The file
    // holds no password and no Authorization line, so whatever of these is found afterwards came
    // from the stored profile.
    writeFileBytes(WorkingDir.path() / "moved.ini", "[profile]\nname=team\n"
                                                    "sending-url=https://elsewhere.example/receiver\n"
                                                    "receiving-url=https://stage.example/sender\n"
                                                    "confirm-url=https://stage.example/confirm\n"
                                                    "headers=X-Partner: shared\n");
    ChosenFile = QString::fromStdString((WorkingDir.path() / "moved.ini").string());
    auto form = startWindow();

    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        // The import of the round before changed the profile, so both rounds start again from the
        // same stored values.
        saveProfileValues("team", stored);
        Questions.clear();
        // Yes to replacing the profile; the answer under test to keeping its secrets.
        ScopedQuestionBox answers{[&](const std::string& question) {
            // The question is recorded before the answer is worked out, so the size is 1 for the
            // first question and gives yes. For the second it is 2, and keep decides.
            Questions.push_back(question);
            return Questions.size() == 1 || keep;
        }};
        action(*form, "aProfileImport")->trigger();
        ASSERT_EQ(Questions.size(), 2U);
        // The user sees which address moves, from which host and to which.
        EXPECT_NE(Questions[1].find("sending-url: stage.example -> elsewhere.example"), std::string::npos)
            << Questions[1];
        const TProfile after = loadProfile("team");
        EXPECT_EQ(after.values.at("eReceiver"), "https://elsewhere.example/receiver");
        // The address changes in both rounds; the answer decides only about the secrets. Without
        // consent the password is empty.
        EXPECT_EQ(after.values.at("ePartnerKey"), keep ? "Stage_01 pass" : "");
        // The file's X-Partner replaces the stored one either way. The stored Authorization line
        // is added behind it only when the user agreed.
        EXPECT_EQ(after.values.at("mHeaders"),
                  keep ? "X-Partner: shared\r\nAuthorization: Basic c2VjcmV0" : "X-Partner: shared");
    }
    EXPECT_TRUE(Errors.empty()) << Errors.front();
}

// Looks at the real message box without opening it, since the fixture's hook stands in for it in
// the other tests.
TEST_F(ProfileWindow, TheProductionQuestionAnswersCancelToEnterAndEscape) {
    const std::unique_ptr<QMessageBox> box = TfrmMain::standardProductionBox("Send it?");
    // Enter presses the default button, so a hasty key press must not send anything.
    EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
    EXPECT_EQ(box->escapeButton(), box->button(QMessageBox::Cancel));
    EXPECT_EQ(box->buttons().size(), 2);
    // The question contains names and addresses. As plain text they are shown as written, even if
    // they look like markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
}

// One profile goes through every menu action in turn. Each step builds on the one before, and the
// main settings are compared at the start and the end.
TEST_F(ProfileWindow, TheMenuMakesRenamesExportsDeletesAndImportsProfiles) {
    auto form = startWindow();
    form->bSave->click(); // the main settings hold the defaults now
    // Secret settings are stored in protected form and need the matching reader. The "?" stands
    // for a value that is missing, so it would show up in the comparison.
    const TSettingsTexts mainBefore = [] {
        TSettingsTexts texts;
        for (const TSettingsValue& value : SettingsValues)
            texts[value.name] = value.secret ? vtLoadProtectedFromreg(SettingsKeyPath, value.name, "?")
                                             : vtLoadFromreg(SettingsKeyPath, value.name, "?");
        return texts;
    }();
    // With no profile chosen, there is nothing these actions could work on.
    for (const char* needsOne : {"aProfileRename", "aProfileDelete", "aProfileProduction", "aProfileExport"})
        EXPECT_FALSE(action(*form, needsOne)->isEnabled()) << needsOne;

    // The name is refused with a message and no profile is made. This error stays in the list,
    // which is why the later check expects exactly one.
    TypedName = "bad\\name";
    action(*form, "aProfileNew")->trigger();
    ASSERT_EQ(Errors.size(), 1U);
    EXPECT_NE(Errors[0].find("backslash"), std::string::npos) << Errors[0];
    EXPECT_TRUE(listProfiles().empty());

    setTextOf(form->ePartnerKey, "typed secret");
    setTextOf(form->eSuffix, "1234");
    TypedName = "team";
    action(*form, "aProfileNew")->trigger();
    EXPECT_EQ(form->chosenProfile(), "team");
    // A new profile takes over what the fields show, unsaved edits and password included.
    EXPECT_EQ(loadProfile("team").values, fields(*form));

    TypedName = "team staging";
    action(*form, "aProfileRename")->trigger();
    // The list has one name, so the rename left no copy under the old one.
    EXPECT_EQ(listProfiles(), std::vector<std::string>{"team staging"});
    EXPECT_EQ(form->cbProfile->currentText().toStdString(), "team staging");

    ChosenFile = QString::fromStdString((WorkingDir.path() / "team.ini").string());
    action(*form, "aProfileExport")->trigger();
    const std::string exported = readFileBytes(WorkingDir.path() / "team.ini");
    EXPECT_NE(exported.find("name=team staging\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("suffix=1234\n"), std::string::npos) << exported;
    // The password stays out of the file, even though the profile has one.
    EXPECT_EQ(exported.find("typed secret"), std::string::npos) << exported;

    // Deleting asks first; this is the yes to it.
    Answer = true;
    action(*form, "aProfileDelete")->trigger();
    EXPECT_TRUE(listProfiles().empty());
    EXPECT_EQ(form->cbProfile->currentText().toStdString(), "(no profile)");

    // Imported back it has no password; choosing it loads it.
    Questions.clear();
    // Changed and saved, so the import finds no unsaved edits to ask about. 5555 also differs from
    // the 1234 in the file, which makes the loading of the imported profile visible.
    setTextOf(form->eSuffix, "5555");
    form->bSave->click();
    action(*form, "aProfileImport")->trigger();
    // The name is free again after the deletion, so there is nothing to replace either.
    EXPECT_TRUE(Questions.empty());
    EXPECT_EQ(form->chosenProfile(), "team staging");
    EXPECT_EQ(textOf(form->eSuffix), "1234");
    // The file had no password, and the one that was in the field before must not pass into the
    // imported profile.
    EXPECT_EQ(textOf(form->ePartnerKey), "");

    // Importing a name that is taken asks first; No leaves the profile as it was.
    setProfileProduction("team staging", true);
    // The production mark was set just before as a tell-tale: it is not in the values, and it must
    // survive a refused import.
    Answer = false;
    action(*form, "aProfileImport")->trigger();
    ASSERT_EQ(Questions.size(), 1U);
    EXPECT_NE(Questions[0].find("already"), std::string::npos) << Questions[0];
    EXPECT_TRUE(loadProfile("team staging").production);
    EXPECT_TRUE(Errors.size() == 1U) << Errors.back();

    // Profile operations other than Save leave the main settings as they were saved.
    TSettingsTexts mainAfter;
    for (const TSettingsValue& value : SettingsValues)
        mainAfter[value.name] = value.secret ? vtLoadProtectedFromreg(SettingsKeyPath, value.name, "?")
                                             : vtLoadFromreg(SettingsKeyPath, value.name, "?");
    // Starts from the first reading, so a setting changed by any of the steps without a reason
    // given here fails the comparison.
    TSettingsTexts expected = mainBefore;
    // The one Save in between, with what the fields showed then.
    expected["ePartnerKey"] = "typed secret";
    // That Save happened while no profile was chosen. Deleting the profile had left the typed
    // password in its field, so Save stored it along with the new suffix.
    expected["eSuffix"] = "5555";
    EXPECT_EQ(mainAfter, expected);
}

// Changing the profile during a request would swap the fields under it, so the controls are locked
// until it ends.
TEST_F(ProfileWindow, TheProfileCannotChangeWhileARequestRuns) {
    LoopbackServer gateway;
    // Holds the server's answer back until the checks are done. The limit of 30 seconds keeps the
    // handler from waiting for good if the gate is not opened.
    Gate release;
    gateway.routes().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        release.waitOpen(std::chrono::seconds(30));
        res.set_content("done", "text/plain");
    });
    gateway.start();
    saveProfileValues("other", gatewayValues("https://other.example", "Other_01"));
    auto form = startWindow();
    const TSettingsTexts before = fields(*form);

    bool checked = false;
    // The click on Start does not return before the request has ended, but events are handled
    // meanwhile. The checks therefore run from a timer.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        // An enabled Cancel button is the sign that the request is under way. The flag keeps later
        // ticks from running the checks again.
        if (checked || !form->bCancel->isEnabled())
            return; // not yet sending
        checked = true;
        EXPECT_FALSE(form->cbProfile->isEnabled());
        EXPECT_FALSE(form->bProfileMenu->isEnabled());
        // The box is disabled for the user, but code can still change its index. The window must
        // refuse that as well, so no profile is chosen.
        choose(*form, "other");
        EXPECT_EQ(form->chosenProfile(), "");
        // Lets the server answer, which ends the request and with it the click below.
        release.open();
    });
    watch.start(5);
    setTextOf(form->eUrl, gateway.url("/slow"));
    form->rbGET->setChecked(true);
    form->bGo->click();
    watch.stop();
    // Opened once more in case the timer never found the request running and so never opened it.
    release.open();

    // Without this the test would pass even if none of the checks in the timer had run.
    EXPECT_TRUE(checked);
    EXPECT_EQ(fields(*form), before);
    EXPECT_TRUE(form->cbProfile->isEnabled());
    // The same choice that was refused during the request works now, so the lock has been lifted.
    choose(*form, "other");
    EXPECT_EQ(form->chosenProfile(), "other");
}

} // namespace
