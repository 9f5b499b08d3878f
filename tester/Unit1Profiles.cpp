/*
 * Keeps the window in step with one chosen profile and puts a question in front of POSTs that
 * would reach a production gateway. The menu handlers and the list share ChosenProfile,
 * ChosenIsProduction, ChosenSendingUrl and FieldsAsLoaded; after a change, fillProfileList
 * rebuilds the list and showChosenProfile redraws the band, the title and the menu. A choice in
 * the list goes through cbProfileChange to switchProfile, which brings the stored values into the
 * fields. installProfiles has to run first, since it takes the base title and creates the actions
 * that showChosenProfile looks up by name.
 */
#include "tester/Unit1.h"

#include <chrono>

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>

#include "Library/unErrors.h"
#include "Platform/registry.h"
#include "Platform/textcase.h"

// Partner profiles in the window: the list at the top of the Configuration group, its menu,
// the production look and the question before a production send.

std::function<std::optional<std::string>(const std::string& prompt, const std::string& initial)>
    TfrmMain::textInputBox =
        [](const std::string& prompt, const std::string& initial) -> std::optional<std::string> {
    // Cancel and an empty text are different answers: Cancel gives nullopt, while OK on an empty
    // field gives an empty string that the caller still has to judge.
    bool accepted = false;
    const QString text = QInputDialog::getText(
        QApplication::activeWindow(), QString::fromLatin1(ApplicationTitle), QString::fromLocal8Bit(prompt),
        QLineEdit::Normal, QString::fromLocal8Bit(initial), &accepted);
    if (!accepted)
        return std::nullopt;
    return text.toLocal8Bit().toStdString();
};

// A cancelled dialog gives an empty string, which both callers take as nothing to do. The
// suggested name is used for saving alone.
std::function<QString(QWidget* parent, bool forSaving, const QString& suggestedName)>
    TfrmMain::profileFileName = [](QWidget* parent, bool forSaving, const QString& suggestedName) {
        const QString filter = QObject::tr("Profiles (*.ini);;All files (*)");
        return forSaving
                   ? QFileDialog::getSaveFileName(parent, QObject::tr("Export profile"), suggestedName,
                                                  filter)
                   : QFileDialog::getOpenFileName(parent, QObject::tr("Import profile"), QString(), filter);
    };

std::function<bool(const std::string& question)> TfrmMain::productionBox =
    &TfrmMain::showStandardProductionBox;

namespace {

// Gives "a, b" for {"a", "b"}. The separator depends on what was gathered so far, so empty texts
// at the front leave no comma behind.
std::string joinedTexts(const std::vector<std::string>& texts) {
    std::string all;
    for (const std::string& text : texts)
        all += (all.empty() ? "" : ", ") + text;
    return all;
}

// The object name is more than a label: showChosenProfile finds the actions by it. The action is
// returned so that the caller can connect it in the same expression.
QAction* addProfileAction(QMenu* menu, const char* objectName, const QString& text) {
    QAction* action = menu->addAction(text);
    action->setObjectName(QString::fromLatin1(objectName));
    return action;
}

} // namespace

// Builds the box without showing it. The caller owns it although it also has a parent window;
// destroying it first takes it off the parent's list of children.
std::unique_ptr<QMessageBox> TfrmMain::standardProductionBox(const std::string& question) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Warning, QString::fromLatin1(ApplicationTitle),
                                             QString(), QMessageBox::Cancel, QApplication::activeWindow());
    // The question quotes a profile name and an address; as plain text, a '<' in them is shown and
    // not read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromLocal8Bit(question));
    box->addButton(QObject::tr("Send"), QMessageBox::AcceptRole);
    // A slip of Enter must not send a paid message.
    box->setDefaultButton(QMessageBox::Cancel);
    // Escape and closing the box count as Cancel too, so agreeing takes a press of Send.
    box->setEscapeButton(QMessageBox::Cancel);
    return box;
}

bool TfrmMain::showStandardProductionBox(const std::string& question) {
    const std::unique_ptr<QMessageBox> box = standardProductionBox(question);
    box->exec();
    // Judged by the button's role and not by what exec returns, which is no StandardButton value
    // for a button added with its own text.
    return box->buttonRole(box->clickedButton()) == QMessageBox::AcceptRole;
}

void TfrmMain::installProfiles() {
    // The title before a profile marks it. showChosenProfile builds each later title from this
    // one, so the suffixes do not pile up.
    BaseTitle = windowTitle();
    lProductionBand->setStyleSheet(
        QStringLiteral("QLabel { background-color: #b71c1c; color: white; font-weight: bold; }"));
    lProductionBand->hide();

    // setMenu does not take ownership, so the button is made the menu's parent and deletes it.
    // Through the same chain of parents the window's findChild reaches the actions.
    auto* menu = new QMenu(bProfileMenu);
    menu->setObjectName(QStringLiteral("ProfileMenu"));
    connect(addProfileAction(menu, "aProfileNew", tr("New profile...")), &QAction::triggered, this,
            &TfrmMain::ProfileNewClick);
    connect(addProfileAction(menu, "aProfileRename", tr("Rename...")), &QAction::triggered, this,
            &TfrmMain::ProfileRenameClick);
    connect(addProfileAction(menu, "aProfileDelete", tr("Delete...")), &QAction::triggered, this,
            &TfrmMain::ProfileDeleteClick);
    menu->addSeparator();
    QAction* production = addProfileAction(menu, "aProfileProduction", tr("Mark as production"));
    production->setCheckable(true);
    // triggered comes from the user's click and, unlike toggled, not from setChecked, so showing a
    // profile's mark does not store it again.
    connect(production, &QAction::triggered, this, &TfrmMain::ProfileProductionClick);
    menu->addSeparator();
    connect(addProfileAction(menu, "aProfileExport", tr("Export...")), &QAction::triggered, this,
            &TfrmMain::ProfileExportClick);
    connect(addProfileAction(menu, "aProfileImport", tr("Import...")), &QAction::triggered, this,
            &TfrmMain::ProfileImportClick);
    bProfileMenu->setMenu(menu);

    // Connected before the first item goes in: that item becomes current and calls
    // cbProfileChange, which finds its empty name equal to a ChosenProfile still empty and
    // returns.
    connect(cbProfile, &QComboBox::currentIndexChanged, this, &TfrmMain::cbProfileChange);
    // The stored profiles are listed once the window loads its settings.
    cbProfile->addItem(tr("(no profile)"), QString());
    showChosenProfile();
}

// Rebuilds the list and selects `selected` without touching the fields or the chosen profile. The
// first entry carries empty data and stands for no profile; an empty or unknown name falls back to
// it.
void TfrmMain::fillProfileList(const std::string& selected) {
    // Clearing, adding and selecting can each change the current index. Without the blocker they
    // would enter cbProfileChange halfway and ask about or load a profile.
    const QSignalBlocker quiet(cbProfile);
    cbProfile->clear();
    cbProfile->addItem(tr("(no profile)"), QString());
    std::vector<std::string> names;
    try {
        names = listProfiles();
    } catch (const ERegistryException& e) {
        // Reported and not thrown on, so the list still ends up with its empty entry and a valid
        // selection.
        progressReport(std::string("The profiles could not be listed: ") + e.what());
    }
    for (const std::string& name : names)
        cbProfile->addItem(QString::fromLocal8Bit(name), QString::fromLocal8Bit(name));
    // MatchFixedString ignores case, as equalsIgnoreCase does elsewhere: "acme" finds the entry
    // "Acme". A miss gives -1, which becomes entry 0 below.
    const int index =
        cbProfile->findData(QString::fromLocal8Bit(selected), Qt::UserRole, Qt::MatchFixedString);
    cbProfile->setCurrentIndex(index < 0 ? 0 : index);
}

// Draws what the state says and changes none of it. The band, the title's suffix and the menu's
// mark need both a chosen profile and its production mark; the four actions are enabled by the
// choice alone.
void TfrmMain::showChosenProfile() {
    const bool chosen = !ChosenProfile.empty();
    const bool production = chosen && ChosenIsProduction;
    const QString name = QString::fromLocal8Bit(ChosenProfile);
    lProductionBand->setText(
        tr("Production profile \"%1\": messages sent from here go to the live gateway").arg(name));
    lProductionBand->setVisible(production);
    // The arg with two values fills both places in one pass, so a "%2" inside the base title is
    // not taken for the place of the name.
    setWindowTitle(production ? tr("%1 - %2 (production)").arg(BaseTitle, name) : BaseTitle);
    // These names must match those given in installProfiles: findChild returns null for a name it
    // does not know, and the result is used at once.
    for (const char* needsOne : {"aProfileRename", "aProfileDelete", "aProfileProduction", "aProfileExport"})
        findChild<QAction*>(QString::fromLatin1(needsOne))->setEnabled(chosen);
    auto* mark = findChild<QAction*>(QStringLiteral("aProfileProduction"));
    const QSignalBlocker quiet(mark);
    mark->setChecked(production);
}

// The combo box already shows the new entry when this is called, so each refusal has to put the
// list back to ChosenProfile; otherwise it would name a profile the fields do not hold.
void TfrmMain::cbProfileChange(int index) {
    const std::string name = cbProfile->itemData(index).toString().toLocal8Bit().toStdString();
    if (equalsIgnoreCase(name, ChosenProfile))
        return;
    const auto keepChoice = [this] {
        fillProfileList(ChosenProfile);
    };
    // The fields belong to the request that runs now.
    if (InFlight != nullptr) {
        keepChoice();
        return;
    }
    // The empty entry changes no field and needs no question. FieldsAsLoaded is compared by text,
    // so a change typed and then undone counts as none.
    if (!name.empty() && settingsTexts() != FieldsAsLoaded &&
        !questionBox("The fields hold changes that were not saved. Load profile '" + name +
                     "' and lose them?")) {
        keepChoice();
        return;
    }
    runAction([&] {
        try {
            switchProfile(name);
        } catch (...) {
            // The list goes back first, then the error travels on to runAction.
            keepChoice();
            throw;
        }
    });
}

// Takes over the profile without asking; cbProfileChange and ProfileImportClick settle unsaved
// edits before they call it. An empty name means no profile.
void TfrmMain::switchProfile(const std::string& name) {
    if (name.empty()) {
        // The fields stay as they are; Save then writes the main settings alone.
        ChosenProfile.clear();
        ChosenIsProduction = false;
        ChosenSendingUrl.clear();
    } else {
        // Read before anything is changed: if loadProfile throws, the fields and the chosen
        // profile are still the old ones, which is the state that keepChoice shows.
        const TProfile profile = loadProfile(name);
        showSettingsTexts(profile.values);
        // Read back from the fields and not copied from the profile, because later comparisons use
        // the fields' text, and a widget can alter what it is given.
        FieldsAsLoaded = settingsTexts();
        ChosenProfile = profile.name;
        ChosenIsProduction = profile.production;
        // The address as stored, kept apart from the field: productionProfileOf goes on guarding
        // it after the user edits the field.
        ChosenSendingUrl = profile.values.at("eReceiver");
        progressReport("Profile '" + name + "' loaded. Save keeps changes in it and in the settings.");
    }
    fillProfileList(ChosenProfile);
    showChosenProfile();
}

// Needs the fields loaded beforehand: their texts are taken as the unchanged state, and
// UnreadSettings tells whether the store is worth asking at all.
void TfrmMain::restoreChosenProfile() {
    FieldsAsLoaded = settingsTexts();
    // A store that could not be read a moment ago has said so once already.
    if (!UnreadSettings.empty())
        return;
    // Lives until the method returns, so one limit spans the store's reads below.
    const RegistryWaitLimit wait(std::chrono::seconds(2));
    const std::string remembered = rememberedProfile();
    // A remembered profile that is gone by now leaves the window without a profile and without an
    // error.
    if (!remembered.empty() && profileExists(remembered)) {
        // The fields hold what the last Save wrote to that profile and to the settings alike.
        const TProfile profile = loadProfile(remembered);
        ChosenProfile = profile.name;
        ChosenIsProduction = profile.production;
        ChosenSendingUrl = profile.values.at("eReceiver");
    }
    fillProfileList(ChosenProfile);
    showChosenProfile();
}

// Checks stand before writes: the name is judged, then looked for, and only then stored, so a bad
// or taken name leaves the store alone. The window turns to the new profile after both writes went
// through.
void TfrmMain::ProfileNewClick() {
    runAction([this] {
        const std::optional<std::string> name =
            textInputBox("Name of the new profile (it starts with the values in the fields):", "");
        if (!name)
            return;
        if (const std::string problem = profileNameProblem(*name); !problem.empty())
            throw EProfileError(problem);
        if (profileExists(*name))
            throw EProfileError("There is a profile named '" + *name + "' already");
        std::string notice;
        saveProfileValues(*name, settingsTextsToStore(notice));
        setProfileProduction(*name, false);
        ChosenProfile = *name;
        ChosenIsProduction = false;
        ChosenSendingUrl = textOf(eReceiver);
        // The full texts, with the Authorization lines that settingsTextsToStore held back:
        // leaving those out is not an unsaved change.
        FieldsAsLoaded = settingsTexts();
        fillProfileList(ChosenProfile);
        showChosenProfile();
        progressReport("Profile '" + *name + "' made from the fields." +
                       (notice.empty() ? "" : " " + notice));
    });
}

void TfrmMain::ProfileRenameClick() {
    runAction([this] {
        if (ChosenProfile.empty())
            return;
        const std::optional<std::string> name =
            textInputBox("New name of profile '" + ChosenProfile + "':", ChosenProfile);
        // Compared with case, so "acme" can be renamed to "Acme"; the same name or Cancel does
        // nothing.
        if (!name || *name == ChosenProfile)
            return;
        renameProfile(ChosenProfile, *name);
        ChosenProfile = *name;
        // restoreChosenProfile looks for the remembered name at the next start, and would not find
        // the profile under its old one.
        rememberChosenProfile();
        fillProfileList(ChosenProfile);
        showChosenProfile();
    });
}

void TfrmMain::ProfileDeleteClick() {
    runAction([this] {
        if (ChosenProfile.empty() ||
            !questionBox("Delete profile '" + ChosenProfile +
                         "' with its saved values and password? The fields keep what they show."))
            return;
        // Comes before the state is cleared: if it throws, the window still stands for the
        // profile.
        deleteProfile(ChosenProfile);
        ChosenProfile.clear();
        ChosenIsProduction = false;
        ChosenSendingUrl.clear();
        rememberChosenProfile();
        fillProfileList(ChosenProfile);
        showChosenProfile();
    });
}

// Qt has already flipped the mark when this runs. ChosenIsProduction changes only after the store
// took the new value, and showChosenProfile sets the mark from it, so a failed write turns the
// mark back.
void TfrmMain::ProfileProductionClick(bool production) {
    runAction([&] {
        try {
            if (!ChosenProfile.empty())
                setProfileProduction(ChosenProfile, production);
            ChosenIsProduction = !ChosenProfile.empty() && production;
        } catch (...) {
            showChosenProfile();
            throw;
        }
        showChosenProfile();
    });
}

void TfrmMain::ProfileExportClick() {
    runAction([this] {
        if (ChosenProfile.empty())
            return;
        const QString file = profileFileName(this, true, QString::fromLocal8Bit(ChosenProfile + ".ini"));
        if (file.isEmpty())
            return;
        // Taken from the store and not from the fields: unsaved edits do not go into the file.
        const TProfile profile = loadProfile(ChosenProfile);
        const std::string ini = profileToIni(profile);
        // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
        // leaves an existing file of that name whole.
        QSaveFile out(file);
        const auto size = static_cast<qint64>(ini.size());
        // A short write counts as a failure. The order of the tests lets commit run only when the
        // full size was written.
        if (!out.open(QIODevice::WriteOnly) || out.write(ini.data(), size) != size || !out.commit())
            throw EProfileError("Cannot export the profile to " + file.toLocal8Bit().toStdString() + ": " +
                                out.errorString().toLocal8Bit().toStdString());
        const bool credentials = holdsCredentialHeaders(profile.values.at("mHeaders"));
        progressReport("Profile '" + ChosenProfile + "' as saved exported to " +
                       file.toLocal8Bit().toStdString() +
                       (credentials ? " (without its password and Authorization header lines)."
                                    : " (without its password)."));
    });
}

// The file goes into the store first, then the window follows: through the list when it holds
// another profile, directly when it holds the chosen one. The questions come before importProfile,
// so a refused replacement writes nothing.
void TfrmMain::ProfileImportClick() {
    runAction([this] {
        const QString file = profileFileName(this, false, QString());
        if (file.isEmpty())
            return;
        const TParsedProfile parsed = readProfileFile(file.toLocal8Bit().toStdString());
        const std::string& name = parsed.profile.name;
        const TImportEffect effect = importEffect(parsed.profile);
        if (effect.replaces &&
            !questionBox("There is a profile named '" + name +
                         "' already. Replace its values with those of the file? Its password stays."))
            return;
        // Secrets given for one host must not follow a shared file to another unasked.
        const bool keepSecrets =
            effect.secretsAtRisk() &&
            questionBox("The file moves profile '" + name + "' to another host (" +
                        joinedTexts(effect.movedHosts) +
                        "). Keep its stored password and Authorization header lines, which then go there? "
                        "No clears them.");
        (void)importProfile(parsed.profile, effect.replaces, keepSecrets);
        progressReport("Profile '" + name + "' imported." +
                       (parsed.passwordSkipped ? " The password in the file was not read." : "") +
                       (parsed.credentialHeadersSkipped
                            ? " The Authorization header lines in the file were not read."
                            : "") +
                       (effect.secretsAtRisk() && !keepSecrets
                            ? " Its password and Authorization header lines were cleared."
                            : ""));
        if (!equalsIgnoreCase(name, ChosenProfile)) {
            // A newly imported name has no entry until the list is rebuilt, and findData below
            // needs one.
            fillProfileList(ChosenProfile);
            // Choosing it loads it, asking first about unsaved changes.
            cbProfile->setCurrentIndex(
                cbProfile->findData(QString::fromLocal8Bit(name), Qt::UserRole, Qt::MatchFixedString));
            return;
        }
        // The chosen profile changed under the fields: its mark and address hold at once.
        ChosenIsProduction = parsed.profile.production;
        // A file that names no Sending URL gives an empty address here, where at would throw.
        const auto sending = parsed.profile.values.find("eReceiver");
        ChosenSendingUrl = sending == parsed.profile.values.end() ? std::string() : sending->second;
        showChosenProfile();
        // On No, FieldsAsLoaded stays as it was, so the edits still count as unsaved and the next
        // choice of a profile asks again.
        if (settingsTexts() == FieldsAsLoaded ||
            questionBox(
                "The fields hold changes that were not saved. Load the imported values and lose them?"))
            switchProfile(ChosenProfile);
    });
}

// Gives the production profile an address belongs to, or nullopt. The chosen one is tested by its
// stored Sending URL and by the field's present text, so editing the field lifts the guard from
// neither address.
std::optional<std::string> TfrmMain::productionProfileOf(const std::string& url) const {
    if (!ChosenProfile.empty() && ChosenIsProduction &&
        (addressesEndpoint(url, ChosenSendingUrl) || addressesEndpoint(url, textOf(eReceiver))))
        return ChosenProfile;
    // Fields kept from a production profile after choosing another, or typed by hand, are
    // guarded as well.
    return productionProfileFor(url);
}

// True means that the send may go on: at once for an address of no production profile, otherwise
// as the user answers. A refusal is a plain false; the caller reports it.
bool TfrmMain::productionSendConfirmed(const std::string& url) {
    const std::optional<std::string> production = productionProfileOf(url);
    if (!production)
        return true;
    return productionBox("Profile '" + *production + "' is a production profile: this POST goes to " + url +
                         ", the live gateway, and the message reaches a real subscriber and may be charged. "
                         "Send it?");
}

// Judges the address the redirect leads to. A yes given for the first address does not count here,
// so a redirected POST can bring a second question.
bool TfrmMain::productionRedirectConfirmed(const std::string& from, const std::string& next) {
    const std::optional<std::string> production = productionProfileOf(next);
    if (!production)
        return true;
    return productionBox("The server at " + from + " redirects this POST to " + next +
                         ", the Sending URL of production profile '" + *production +
                         "'. Following it may post the message there again: to the live gateway, where it "
                         "reaches a real subscriber and may be charged. Send it there?");
}
