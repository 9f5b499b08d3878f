#pragma once

#include <QDialog>

#include "Platform/wininet.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

/// The HTTP layer's error dialog: for a certificate problem it shows the server certificate
/// (subject, issuer, validity, SHA-256 fingerprint) and asks Continue or Cancel; when the
/// server asks for a client certificate it lets the user pick a PEM or PKCS#12 file, or go
/// on without one.
class TInternetErrorDialog final : public QDialog {
    Q_OBJECT

public:
    explicit TInternetErrorDialog(const InternetErrorDialogRequest& request, QWidget* parent = nullptr);

    /// The user's answer as the dialog stands now (accepted after Continue).
    [[nodiscard]] InternetErrorDialogAnswer answer() const;

    /// Whether this dialog asks for a client certificate.
    [[nodiscard]] bool asksForClientCertificate() const { return ClientCertificateAsked; }

    /// Whether Continue was chosen with TrustForSession checked.
    [[nodiscard]] bool trustsForSession() const;

    QLabel* Problem = nullptr;
    QLabel* Details = nullptr;
    QLineEdit* CertificateFile = nullptr;
    QLineEdit* KeyFile = nullptr;
    QLineEdit* Passphrase = nullptr;
    QCheckBox* TrustForSession = nullptr; // certificate problems only
    QPushButton* ContinueButton = nullptr;
    QPushButton* CancelButton = nullptr;

private:
    void addClientCertificateFields(class QFormLayout* form);
    void browseCertificate();
    void browseKey();

    bool ClientCertificateAsked = false;
};

/// The problem in words for an error code the dialog handles.
[[nodiscard]] QString internetErrorDialogProblem(const InternetErrorDialogRequest& request);

/// The answer of a closed dialog; a certificate trusted until the tester closes is handed to
/// the HTTP layer (InternetTrustCertificate), which keeps it in memory only.
InternetErrorDialogAnswer concludeInternetErrorDialog(const TInternetErrorDialog& dialog,
                                                      const InternetErrorDialogRequest& request);

/// Shows the dialog modally over request.parent (a QWidget, or none) and returns the answer.
InternetErrorDialogAnswer showInternetErrorDialog(const InternetErrorDialogRequest& request);

/// Makes showInternetErrorDialog the HTTP layer's error dialog, parented to `mainWindow`.
void installInternetErrorDialog(QWidget* mainWindow);
