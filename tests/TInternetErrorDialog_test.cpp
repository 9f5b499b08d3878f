/*
 * Checks the dialog that asks the user about a problem with a server certificate or for a client
 * certificate. The tests start from one filled-in sample request, change the fields they are
 * about, construct the dialog and then read its labels or click its buttons. The dialog is not run
 * modally: click() is handled before it returns, so answer() can be read on the next line. The
 * error code of the request decides which of two forms the dialog takes, with or without the
 * fields for a certificate file.
 */
#include "Platform/ui/TInternetErrorDialog.h"

#include <string>

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// Fills every certificate field with a distinct value, so that a text found in the dialog can be
// traced to one field. Only the error code differs between callers.
InternetErrorDialogRequest certificateProblem(DWORD error) {
    InternetErrorDialogRequest request;
    request.error = error;
    request.serverName = "127.0.0.1:8443";
    request.hasCertificate = true;
    request.subject = "CN=wrong.name.test";
    request.issuer = "CN=Zentrix Test CA";
    request.validFrom = "2026-01-01 00:00:00Z";
    request.validTo = "2027-01-01 00:00:00Z";
    request.sha256Fingerprint = "AB:CD:EF";
    return request;
}

// Joins the labels with line breaks, so a text searched for cannot be matched across the end of
// one label and the start of the next.
std::string allLabelText(const QDialog& dialog) {
    std::string text;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        text += label->text().toStdString() + "\n";
    return text;
}

TEST(InternetErrorDialog, ShowsTheServerCertificateAndTheProblem) {
    const std::vector<std::pair<DWORD, std::string>> problems = {
        {ERROR_INTERNET_SEC_CERT_CN_INVALID, "issued for another name"},
        {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "expired or is not yet valid"},
        {ERROR_INTERNET_INVALID_CA, "not trusted"},
    };
    for (const auto& [error, words] : problems) {
        TInternetErrorDialog dialog(certificateProblem(error));
        const std::string text = allLabelText(dialog);
        for (const char* part : {"127.0.0.1:8443", "CN=wrong.name.test", "CN=Zentrix Test CA",
                                 "2026-01-01 00:00:00Z", "2027-01-01 00:00:00Z", "AB:CD:EF"})
            EXPECT_NE(text.find(part), std::string::npos) << part;
        // The wording is looked for in the Problem label alone; the words turning up in some other
        // label would not count.
        EXPECT_NE(dialog.Problem->text().toStdString().find(words), std::string::npos) << error;
        EXPECT_FALSE(dialog.asksForClientCertificate());
        // Outside the client certificate form the field pointer is null rather than pointing to a
        // hidden field, so code must test it before use.
        EXPECT_EQ(dialog.CertificateFile, nullptr);
    }
}

TEST(InternetErrorDialog, TheFingerprintFitsOnOneLine) {
    InternetErrorDialogRequest request = certificateProblem(ERROR_INTERNET_INVALID_CA);
    // 32 bytes as the layer writes them: 95 characters without a blank to break at.
    request.sha256Fingerprint.clear();
    // The first byte gives "A0" and the later ones a colon and two characters, ":A1" to ":A9" and
    // again from ":A0": 2 + 31 * 3 = 95 characters.
    for (int byte = 0; byte < 32; ++byte)
        request.sha256Fingerprint += std::string(byte == 0 ? "" : ":") + "A" + std::to_string(byte % 10);
    TInternetErrorDialog dialog(request);
    // The layout settles the labels' sizes when the dialog is shown; before that, height and width
    // would say nothing about wrapping.
    dialog.show();
    const auto* fingerprint = dialog.findChild<QLabel*>(QStringLiteral("Fingerprint"));
    ASSERT_NE(fingerprint, nullptr);
    const QFontMetrics metrics = fingerprint->fontMetrics();
    // Less than two line spacings means one line. The width is checked as well, because a label of
    // one line could still cut its text off.
    EXPECT_LT(fingerprint->height(), 2 * metrics.lineSpacing());
    EXPECT_GE(fingerprint->width(), metrics.horizontalAdvance(fingerprint->text()));
}

TEST(InternetErrorDialog, ServerTextsAreShownAsPlainText) {
    InternetErrorDialogRequest request = certificateProblem(ERROR_INTERNET_INVALID_CA);
    request.serverName = "<i>127.0.0.1</i>:8443";
    request.subject = "CN=<b>bold</b>";
    request.issuer = "O=&lt;x&gt;";
    request.validFrom = "<img src=x>";
    request.validTo = "<br>2027";
    request.sha256Fingerprint = "<u>AB</u>";
    TInternetErrorDialog dialog(request);
    // Counts the labels that carry markup, so the loop cannot pass by finding none. Six fields
    // were changed and six labels are expected; a fixed caption containing an ampersand would be
    // counted too and break the sum.
    int fromServer = 0;
    for (const QLabel* label : dialog.findChildren<QLabel*>()) {
        const QString text = label->text();
        if (!text.contains(QLatin1Char('<')) && !text.contains(QLatin1Char('&')))
            continue;
        ++fromServer;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << text.toStdString();
    }
    EXPECT_EQ(fromServer, 6);
}

TEST(InternetErrorDialog, ListsEveryProblemOfTheCertificateInOneQuestion) {
    InternetErrorDialogRequest request = certificateProblem(ERROR_INTERNET_INVALID_CA);
    // The bullets follow the order of this list. The request's own error is the untrusted
    // authority, yet that problem comes second, as it does here.
    request.certificateProblems = {ERROR_INTERNET_SEC_CERT_CN_INVALID, ERROR_INTERNET_INVALID_CA,
                                   ERROR_INTERNET_SEC_CERT_DATE_INVALID};
    TInternetErrorDialog dialog(request);
    const std::string problem = dialog.Problem->text().toStdString();
    EXPECT_EQ(problem, "The certificate of 127.0.0.1:8443 has 3 problems:\n"
                       "\u2022 It was issued for another name.\n"
                       "\u2022 It was issued by an authority that is not trusted.\n"
                       "\u2022 It has expired or is not yet valid.");
    EXPECT_EQ(dialog.Problem->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("ContinueButton")), dialog.ContinueButton);
}

TEST(InternetErrorDialog, ContinueAcceptsAndCancelRefuses) {
    TInternetErrorDialog accepted(certificateProblem(ERROR_INTERNET_SEC_CERT_CN_INVALID));
    accepted.ContinueButton->click();
    EXPECT_TRUE(accepted.answer().accepted);

    TInternetErrorDialog refused(certificateProblem(ERROR_INTERNET_SEC_CERT_CN_INVALID));
    refused.CancelButton->click();
    EXPECT_FALSE(refused.answer().accepted);
    // Enter presses the default button of a dialog, so an answer given without reading refuses the
    // certificate.
    EXPECT_TRUE(refused.CancelButton->isDefault());
}

TEST(InternetErrorDialog, TrustForSessionCountsOnlyWithContinue) {
    for (const bool accept : {true, false}) {
        TInternetErrorDialog dialog(certificateProblem(ERROR_INTERNET_INVALID_CA));
        ASSERT_NE(dialog.TrustForSession, nullptr);
        EXPECT_EQ(dialog.TrustForSession->objectName().toStdString(), "TrustForSession");
        EXPECT_EQ(dialog.TrustForSession->text().toStdString(),
                  "Trust this certificate until the tester closes");
        EXPECT_FALSE(dialog.TrustForSession->isChecked());
        dialog.TrustForSession->setChecked(true);
        (accept ? dialog.ContinueButton : dialog.CancelButton)->click();
        // The box is ticked in both rounds, so the result depends on the button alone: true after
        // Continue, false after Cancel.
        EXPECT_EQ(dialog.trustsForSession(), accept);
        EXPECT_TRUE(dialog.CancelButton->isDefault());
    }
    // The sample still says that there is a certificate, so it is the error code that leaves the
    // box out.
    TInternetErrorDialog clientCertificate(certificateProblem(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED));
    EXPECT_EQ(clientCertificate.TrustForSession, nullptr);
}

TEST(InternetErrorDialog, ClientCertificateChosenOrNone) {
    InternetErrorDialogRequest request = certificateProblem(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
    {
        TInternetErrorDialog dialog(request);
        ASSERT_TRUE(dialog.asksForClientCertificate());
        dialog.CertificateFile->setText(QStringLiteral("/tmp/client.p12"));
        dialog.Passphrase->setText(QStringLiteral("pass phrase"));
        EXPECT_EQ(dialog.Passphrase->echoMode(), QLineEdit::Password);
        dialog.ContinueButton->click();
        const InternetErrorDialogAnswer answer = dialog.answer();
        EXPECT_TRUE(answer.accepted);
        EXPECT_EQ(answer.clientCertificate.certificateFile, "/tmp/client.p12");
        EXPECT_EQ(answer.clientCertificate.keyFile, "");
        EXPECT_EQ(answer.clientCertificate.passphrase, "pass phrase");
    }
    {
        // Continue with an empty field is a valid answer: go on without a client certificate. It
        // differs from Cancel, which gives accepted as false.
        TInternetErrorDialog dialog(request);
        dialog.ContinueButton->click();
        const InternetErrorDialogAnswer answer = dialog.answer();
        EXPECT_TRUE(answer.accepted);
        EXPECT_EQ(answer.clientCertificate.certificateFile, "");
    }
    {
        // A path typed before Cancel must not reach the answer, so the file name comes back empty
        // although the field held one.
        TInternetErrorDialog dialog(request);
        dialog.CertificateFile->setText(QStringLiteral("/tmp/client.pem"));
        dialog.CancelButton->click();
        const InternetErrorDialogAnswer answer = dialog.answer();
        EXPECT_FALSE(answer.accepted);
        EXPECT_EQ(answer.clientCertificate.certificateFile, "");
    }
}

} // namespace
