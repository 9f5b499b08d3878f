/*
 * Supplies the certificate and private key that a TLS server presents, either read from given PEM
 * files or made here as a self-signed pair. loadOrCreateIdentity ties the steps together: it
 * prepares a private folder, locks it, tries the pair kept there, and makes and saves a new one if
 * that pair does not load, does not match or fails the date checks. Failed steps throw
 * std::runtime_error, and that function relies on this type to tell an unusable kept pair from one
 * it can return. OpenSSL objects are held in owning pointers, so an exception part way through
 * frees them.
 */
#include "Identity.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "Platform/fileio.h"
#include "Platform/fingerprint.h"
#include "Platform/uniquefd.h"
#include "Platform/userdirs.h"

namespace gatewaysim {

namespace {

// Back-dated a little for clocks behind ours, within the whole span.
constexpr long backDatedSeconds = 3600;

[[noreturn]] void throwOpenSsl(std::string_view what) {
    std::string text(what);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        std::array<char, 256> detail{};
        ERR_error_string_n(code, detail.data(), detail.size());
        text.append(": ").append(detail.data());
    }
    // Only the oldest queued error is reported. The rest go, because OpenSSL's queue outlives this
    // call and would otherwise describe a later, unrelated failure on the same thread.
    ERR_clear_error();
    throw std::runtime_error(text);
}

[[noreturn]] void throwErrno(std::string_view what, const std::filesystem::path& path) {
    // Taken first, since building the message allocates memory and may change errno.
    const int error = errno;
    throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(error));
}

void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject here, so the key identifier extensions are worked
    // out from its own contents; whatever they read must already be set.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
        throwOpenSsl("cannot add a certificate extension");
    }
}

void setRandomSerial(X509* certificate) {
    const BignumPtr serial(BN_new());
    // 127 bits fit in 16 bytes with the top bit clear, so the serial is not negative and stays
    // below the 20 bytes X.509 allows.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) == nullptr) {
        throwOpenSsl("cannot make a certificate serial number");
    }
}

void setSubjectAndIssuer(X509* certificate) {
    // This points into the certificate, so the entries are added in place. The issuer is a copy of
    // the name and must be set after the last entry, or the two would differ and the certificate
    // would no longer be self-issued.
    X509_NAME* name = X509_get_subject_name(certificate);
    const auto add = [name](const char* field, const char* value) {
        if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
            throwOpenSsl("cannot set the certificate name");
        }
    };
    add("O", "Zentrix gateway simulator");
    add("CN", "127.0.0.1");
    if (X509_set_issuer_name(certificate, name) != 1) {
        throwOpenSsl("cannot set the certificate issuer");
    }
}

std::string toPem(const std::function<int(BIO*)>& write) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) {
        throwOpenSsl("cannot encode PEM");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The BIO owns the bytes, so they are copied out before it is freed on return.
    return std::string(data, static_cast<size_t>(size));
}

// Writes `content` to a temporary file beside `path` and renames it over `path`.
void writeFileAtomically(const std::filesystem::path& path, const std::string& content, mode_t mode) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    // With any leftover removed above, O_EXCL guarantees a new file that gets `mode` from its
    // creation; an existing one would have kept its old permissions. The temporary name is fixed,
    // so two writers of the same path must be kept apart, as FolderLock does for the identity
    // folder.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
        throwErrno("cannot create", temporary);
    }
    if (!writeAll(fd.get(), content)) {
        throwErrno("cannot write", temporary);
    }
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file. release() hands the descriptor over, so it is not closed a second time.
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        throwErrno("cannot write", temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throwErrno("cannot replace", path);
    }
}

std::string readFile(const std::filesystem::path& path) {
    std::optional<std::string> bytes = readWholeFile(path);
    if (!bytes) {
        throwErrno("cannot read", path);
    }
    return std::move(*bytes);
}

BioPtr memoryBio(const std::string& content) {
    // The BIO reads straight from `content` without copying it, so the string must outlive the
    // BIO.
    BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) {
        throwOpenSsl("out of memory");
    }
    return bio;
}

// Makes every missing folder of `folder` with mode 0700 and narrows the last one to 0700.
void makePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // For a/b/c this tries a, a/b and a/b/c in turn. EEXIST says only that the name is taken,
        // so the last one is checked below for being a folder.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            throwErrno("cannot create the folder", partial);
        }
    }
    struct stat info {};
    // lstat does not follow a symbolic link in the last place, so such a link is refused even if
    // it leads to a folder of this user.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throw std::runtime_error("not a folder of this user: " + folder.string());
    }
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throwErrno("cannot restrict the folder", folder);
    }
}

// Serialises creation between simulators that start at the same time.
class FolderLock final {
public:
    // The folder must exist already. The lock belongs to the open descriptor and ends when that is
    // closed, also when the process dies; the empty file stays behind and does no harm.
    explicit FolderLock(const std::filesystem::path& folder)
        : fd_(::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_.get() < 0) {
            throwErrno("cannot open", folder / "lock");
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throwErrno("cannot lock", folder / "lock");
            }
        }
    }

private:
    UniqueFd fd_;
};

bool isCurrentlyValid(X509* certificate) {
    // X509_cmp_current_time returns 0 for a time it cannot read, which fails both comparisons, so
    // an unreadable date counts as not valid.
    return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
           X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

// One kept from before certificates were made for at most maxValidDays is made again.
bool validNoLongerThanMade(X509* certificate) {
    int days = 0;
    int seconds = 0;
    // The difference comes as whole days plus remaining seconds: exactly maxValidDays and 0
    // seconds passes, one second more does not.
    return ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                          X509_get0_notAfter(certificate)) == 1 &&
           (days < maxValidDays || (days == maxValidDays && seconds == 0));
}

std::vector<X509Ptr> readChain(BIO* bio) {
    std::vector<X509Ptr> chain;
    // Reading goes on from where the BIO stands. loadIdentity has already taken the first
    // certificate, so a file with just that one gives an empty chain.
    while (X509Ptr next{PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)}) {
        chain.push_back(std::move(next));
    }
    ERR_clear_error(); // the end of the file reads as an error
    return chain;
}

} // namespace

ServerIdentity makeSelfSignedIdentity() {
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    if (!key || !certificate) {
        throwOpenSsl("cannot make a key");
    }
    X509* cert = certificate.get();
    // Both ends move back by the same hour, so back-dating does not lengthen the span. With a
    // limit of 10 days, validity would run from 3600 seconds before now to 860400 seconds after
    // it, 864000 in all.
    if (X509_set_version(cert, X509_VERSION_3) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(cert), -backDatedSeconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert), maxValidDays * 24 * 3600 - backDatedSeconds) == nullptr ||
        X509_set_pubkey(cert, key.get()) != 1) {
        throwOpenSsl("cannot fill the certificate");
    }
    setRandomSerial(cert);
    setSubjectAndIssuer(cert);
    addExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExtension(cert, NID_ext_key_usage, "serverAuth");
    // Clients compare the host they connect to with these entries, so reaching the server under
    // another name or address fails that check.
    addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    // The hash is taken over the public key set above, and the authority identifier that follows
    // is copied from this extension, so this order matters.
    addExtension(cert, NID_subject_key_identifier, "hash");
    addExtension(cert, NID_authority_key_identifier, "keyid:always");
    // The signature covers everything set so far; a change to the certificate after this would
    // invalidate it.
    if (X509_sign(cert, key.get(), EVP_sha256()) == 0) {
        throwOpenSsl("cannot sign the certificate");
    }
    return ServerIdentity{std::move(certificate), std::move(key), {}, {}};
}

void saveIdentity(const ServerIdentity& identity, const std::filesystem::path& certificateFile,
                  const std::filesystem::path& keyFile) {
    // Both texts are encoded before either file is touched, so an encoding failure leaves the old
    // pair in place. The key is written without a passphrase, which is why its file mode matters.
    const std::string keyPem = toPem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const std::string certificatePem =
        toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, identity.certificate.get()); });
    // The two renames are not one step. A stop between them leaves a new key beside an old
    // certificate, which loadIdentity refuses as not matching, and loadOrCreateIdentity then makes
    // a new pair.
    writeFileAtomically(keyFile, keyPem, 0600);
    writeFileAtomically(certificateFile, certificatePem, 0644);
}

ServerIdentity loadIdentity(const std::filesystem::path& certificateFile,
                            const std::filesystem::path& keyFile) {
    const std::string certificatePem = readFile(certificateFile);
    const BioPtr certificateBio = memoryBio(certificatePem);
    // The first certificate in the file is the server's own; those after it become the chain.
    X509Ptr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        throwOpenSsl("no PEM certificate in " + certificateFile.string());
    }
    std::vector<X509Ptr> chain = readChain(certificateBio.get());
    const std::string keyPem = readFile(keyFile);
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(memoryBio(keyPem).get(), nullptr, nullptr, nullptr));
    if (!key) {
        throwOpenSsl("no PEM private key in " + keyFile.string());
    }
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        throwOpenSsl("the key in " + keyFile.string() + " does not belong to the certificate in " +
                     certificateFile.string());
    }
    return ServerIdentity{std::move(certificate), std::move(key), certificateFile, std::move(chain)};
}

ServerIdentity loadOrCreateIdentity(const std::filesystem::path& folder) {
    makePrivateFolder(folder);
    // Held until return, over both the load and the save: a second simulator starting meanwhile
    // waits here, then finds the finished pair instead of making its own.
    const FolderLock lock(folder);
    const std::filesystem::path certificateFile = folder / "cert.pem";
    const std::filesystem::path keyFile = folder / "key.pem";
    try {
        ServerIdentity kept = loadIdentity(certificateFile, keyFile);
        if (isCurrentlyValid(kept.certificate.get()) && validNoLongerThanMade(kept.certificate.get())) {
            return kept;
        }
    } catch (const std::runtime_error&) {
        // Missing or damaged: it is only our own cache, so make a new one.
    }
    ServerIdentity fresh = makeSelfSignedIdentity();
    // A failed save is passed on to the caller, so a new identity is returned only once both files
    // are written.
    saveIdentity(fresh, certificateFile, keyFile);
    fresh.certificateFile = certificateFile;
    return fresh;
}

std::filesystem::path defaultIdentityFolder() {
    const std::filesystem::path base = userDataHome();
    if (base.empty()) {
        throw std::runtime_error("no home folder to keep the certificate in; give --cert and --key");
    }
    return base / "Vantry" / "gateway-sim";
}

std::string sha256Fingerprint(X509* certificate) {
    std::string text = fingerprintText(certificate);
    if (text.empty()) {
        throwOpenSsl("cannot compute the fingerprint");
    }
    return text;
}

} // namespace gatewaysim
