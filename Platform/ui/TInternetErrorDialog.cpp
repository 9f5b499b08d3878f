/*
 * Asks the user what to do when a secure request meets a certificate problem or the server wants a
 * client certificate. The constructor lays the dialog out for one of these two cases by the error
 * code, and the flag it keeps decides later which fields are read back. showInternetErrorDialog,
 * installed as the HTTP layer's hook, runs the dialog and hands it to concludeInternetErrorDialog,
 * which registers a session-long trust if one was ticked and returns the answer. Text is in the
 * local 8-bit encoding on the HTTP side and in QString on this side, converted where it crosses.
 */
#include "Platform/ui/TInternetErrorDialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace {

QString fromBytes(const std::string& text) {
    return QString::fromLocal8Bit(text);
}

// The way back for file names and the passphrase. A character that the local encoding cannot
// express does not survive it.
std::string toBytes(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

QLabel* selectableLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Names and certificate fields come from the server; none of it is markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    // Lets the user copy a name or the fingerprint to compare it elsewhere.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

// A browse button beside a file name field.
QWidget* fileRow(QLineEdit* edit, QPushButton* browse, QWidget* parent) {
    // The layout belongs to row, so adding the two widgets makes them children of row, whatever
    // parent they were created with.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    // Without margins the field lines up with plain ones in the same form, such as the passphrase.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    return row;
}

// One line of the list of a certificate's problems.
QString certificateProblemLine(DWORD error) {
    switch (error) {
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        return QStringLiteral("It was issued for another name.");
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        return QStringLiteral("It has expired or is not yet valid.");
    case ERROR_INTERNET_INVALID_CA:
        return QStringLiteral("It was issued by an authority that is not trusted.");
    default:
        // A code without wording of its own still gets a line, so the number of bullets matches
        // the count in the heading.
        return QStringLiteral("It failed a check (error %1).").arg(error);
    }
}

} // namespace

// Two or more listed problems are all spelled out and request.error is not looked at. With one or
// none the sentence comes from request.error alone. A name and a date problem together give "has 2
// problems:" and two bullet lines below it.
QString internetErrorDialogProblem(const InternetErrorDialogRequest& request) {
    const QString server = fromBytes(request.serverName);
    if (request.certificateProblems.size() > 1) {
        QString text = QStringLiteral("The certificate of %1 has %2 problems:")
                           .arg(server)
                           .arg(request.certificateProblems.size());
        // Each line brings its own line break in front, so the text does not end in an empty line.
        for (const DWORD problem : request.certificateProblems)
            text += QStringLiteral("\n\u2022 ") + certificateProblemLine(problem);
        return text;
    }
    switch (request.error) {
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:
        return QStringLiteral("The certificate of %1 was issued for another name.").arg(server);
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:
        return QStringLiteral("The certificate of %1 has expired or is not yet valid.").arg(server);
    case ERROR_INTERNET_INVALID_CA:
        return QStringLiteral("The certificate of %1 was issued by an authority that is not trusted.")
            .arg(server);
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:
        return QStringLiteral("%1 asks for a client certificate.").arg(server);
    default:
        return QStringLiteral("The secure connection to %1 failed (error %2).")
            .arg(server)
            .arg(request.error);
    }
}

// ClientCertificateAsked is set in the initialiser list because the title, icon, fields and hint
// all depend on it. The file fields exist only when a client certificate is asked for, and the
// trust box only for a problem with a certificate to show; the pointers of the other case stay
// null. All widgets end up as children of the dialog and are deleted with it.
TInternetErrorDialog::TInternetErrorDialog(const InternetErrorDialogRequest& request, QWidget* parent)
    : QDialog(parent), ClientCertificateAsked(request.error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) {
    setObjectName(QStringLiteral("InternetErrorDialog"));
    setWindowTitle(ClientCertificateAsked ? QStringLiteral("Client certificate")
                                          : QStringLiteral("Security warning"));
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout;
    auto* icon = new QLabel(this);
    const QStyle::StandardPixmap kind =
        ClientCertificateAsked ? QStyle::SP_MessageBoxQuestion : QStyle::SP_MessageBoxWarning;
    icon->setPixmap(style()->standardIcon(kind).pixmap(32, 32));
    header->addWidget(icon, 0, Qt::AlignTop);
    Problem = selectableLabel(internetErrorDialogProblem(request), this);
    Problem->setObjectName(QStringLiteral("Problem"));
    header->addWidget(Problem, 1);
    layout->addLayout(header);

    auto* form = new QFormLayout;
    // Shown in both cases: when a client certificate is asked for, the user can still see which
    // server is asking.
    if (request.hasCertificate) {
        form->addRow(QStringLiteral("Subject:"), selectableLabel(fromBytes(request.subject), this));
        form->addRow(QStringLiteral("Issuer:"), selectableLabel(fromBytes(request.issuer), this));
        form->addRow(QStringLiteral("Valid from:"), selectableLabel(fromBytes(request.validFrom), this));
        form->addRow(QStringLiteral("Valid to:"), selectableLabel(fromBytes(request.validTo), this));
        // On one line, to be read against the one the server's owner gives: the dialog grows to it.
        QLabel* fingerprint = selectableLabel(fromBytes(request.sha256Fingerprint), this);
        fingerprint->setObjectName(QStringLiteral("Fingerprint"));
        fingerprint->setWordWrap(false);
        form->addRow(QStringLiteral("SHA-256:"), fingerprint);
    }
    // These rows go into the same form, below those of the server's certificate.
    if (ClientCertificateAsked)
        addClientCertificateFields(form);
    layout->addLayout(form);

    Details = selectableLabel(ClientCertificateAsked
                                  ? QStringLiteral("Choose a certificate file (PEM or PKCS#12), or continue "
                                                   "without one.")
                                  : QStringLiteral("Continue only if you trust this server. The exception "
                                                   "holds for this request alone, unless you trust the "
                                                   "certificate until the tester closes."),
                              this);
    layout->addWidget(Details);
    // Trust is stored by fingerprint, so without a certificate there is nothing to offer. The
    // pointer then stays null, which trustsForSession() allows for.
    if (!ClientCertificateAsked && request.hasCertificate) {
        // Kept in memory only: the next start asks again.
        TrustForSession =
            new QCheckBox(QStringLiteral("Trust this certificate until the tester closes"), this);
        TrustForSession->setObjectName(QStringLiteral("TrustForSession"));
        layout->addWidget(TrustForSession);
    }

    auto* buttons = new QDialogButtonBox(this);
    ContinueButton = buttons->addButton(QStringLiteral("Continue"), QDialogButtonBox::AcceptRole);
    ContinueButton->setObjectName(QStringLiteral("ContinueButton"));
    CancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    // Refusing is the safe answer to Enter.
    CancelButton->setDefault(true);
    // accept() and reject() set the result() that answer() and trustsForSession() read. Escape and
    // closing the window also end in reject(), so they count as Cancel.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

// Called from the constructor when ClientCertificateAsked is set. answer() reads all three fields
// under that same flag without a null check, so they must be created together here.
void TInternetErrorDialog::addClientCertificateFields(QFormLayout* form) {
    CertificateFile = new QLineEdit(this);
    CertificateFile->setObjectName(QStringLiteral("CertificateFile"));
    auto* browseCertificateButton = new QPushButton(QStringLiteral("Browse..."), this);
    connect(browseCertificateButton, &QPushButton::clicked, this, &TInternetErrorDialog::browseCertificate);
    form->addRow(QStringLiteral("Certificate file:"),
                 fileRow(CertificateFile, browseCertificateButton, this));

    KeyFile = new QLineEdit(this);
    KeyFile->setObjectName(QStringLiteral("KeyFile"));
    KeyFile->setPlaceholderText(QStringLiteral("only when the key is in a file of its own"));
    auto* browseKeyButton = new QPushButton(QStringLiteral("Browse..."), this);
    connect(browseKeyButton, &QPushButton::clicked, this, &TInternetErrorDialog::browseKey);
    form->addRow(QStringLiteral("Key file:"), fileRow(KeyFile, browseKeyButton, this));

    Passphrase = new QLineEdit(this);
    Passphrase->setObjectName(QStringLiteral("Passphrase"));
    Passphrase->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Passphrase:"), Passphrase);
}

void TInternetErrorDialog::browseCertificate() {
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("Client certificate"), QString(),
        QStringLiteral("Certificates (*.pem *.crt *.cer *.p12 *.pfx);;All files (*)"));
    // The file dialog returns an empty string when it is cancelled; a name already typed or chosen
    // then stays.
    if (!file.isEmpty())
        CertificateFile->setText(file);
}

void TInternetErrorDialog::browseKey() {
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Private key"), QString(),
                                                      QStringLiteral("Keys (*.pem *.key);;All files (*)"));
    if (!file.isEmpty())
        KeyFile->setText(file);
}

// After Cancel, or for a certificate problem, clientCertificate keeps its defaults. Continue with
// an empty certificate file means going on without one, and a key file or passphrase typed anyway
// is left out.
InternetErrorDialogAnswer TInternetErrorDialog::answer() const {
    InternetErrorDialogAnswer result;
    // The local variable hides QDialog::result(), hence the explicit this.
    result.accepted = this->result() == QDialog::Accepted;
    if (result.accepted && ClientCertificateAsked) {
        result.clientCertificate.certificateFile = toBytes(CertificateFile->text().trimmed());
        if (!result.clientCertificate.certificateFile.empty()) {
            result.clientCertificate.keyFile = toBytes(KeyFile->text().trimmed());
            // Unlike the file names, the passphrase is not trimmed, since spaces at its ends may
            // belong to it.
            result.clientCertificate.passphrase = toBytes(Passphrase->text());
        }
    }
    return result;
}

bool TInternetErrorDialog::trustsForSession() const {
    // The null check must come before isChecked(), as the box is not made for every request.
    return result() == QDialog::Accepted && TrustForSession != nullptr && TrustForSession->isChecked();
}

InternetErrorDialogAnswer concludeInternetErrorDialog(const TInternetErrorDialog& dialog,
                                                      const InternetErrorDialogRequest& request) {
    // The trust is tied to both the fingerprint and the server name, taken from the request and
    // not from the labels. It is registered before the answer goes back, so it is in place when
    // the caller acts on that answer.
    if (dialog.trustsForSession())
        InternetTrustCertificate(request.sha256Fingerprint, request.serverName);
    return dialog.answer();
}

InternetErrorDialogAnswer showInternetErrorDialog(const InternetErrorDialogRequest& request) {
    // request.parent is an untyped handle, so it must hold a pointer that was a QWidget* when it
    // was stored, or null for no parent.
    TInternetErrorDialog dialog(request, static_cast<QWidget*>(request.parent));
    dialog.exec();
    return concludeInternetErrorDialog(dialog, request);
}

// Only the pointer is stored, without ownership, so mainWindow must outlive its use as a parent.
// The dialog's actual parent is the handle given to InternetErrorDlg; callers get this window from
// GetDesktopWindow(). The hook that was set before is dropped.
void installInternetErrorDialog(QWidget* mainWindow) {
    SetDesktopWindow(mainWindow);
    SetInternetErrorDialogHook(&showInternetErrorDialog);
}
