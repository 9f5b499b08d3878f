/*
 * Seals text with AES-256-GCM under a per-user key file and opens it again. A blob is the marker,
 * the nonce, the encrypted text and the tag, in that order. Both directions fetch the key through
 * loadKey, but only protectData lets it create a missing one. The key is read from the file on
 * each call and is held in memory only as long as its SecretKey lives.
 */
#include "Platform/protect.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Platform/fileio.h"
#include "Platform/opensslptr.h"
#include "Platform/uniquefd.h"
#include "Platform/userdirs.h"

namespace {

constexpr std::string_view kMarker{"ZXP\x01", 4};
// The key length AES-256 takes, then the GCM nonce and tag lengths. The last two fix the blob
// layout and the first the accepted key file size, so changing one makes existing blobs or key
// files unreadable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

/// The user's key; wiped from memory when it goes.
class SecretKey final {
public:
    SecretKey() = default;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;
    // Unlike a plain memset on a dying object, this call is not optimised away.
    ~SecretKey() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }
    [[nodiscard]] unsigned char* data() { return Bytes.data(); }
    [[nodiscard]] const unsigned char* data() const { return Bytes.data(); }

private:
    std::array<unsigned char, kKeySize> Bytes{};
};

// Only Missing may lead to a new key. Unusable leaves the file as it is, since replacing a key
// would make the blobs sealed with it unreadable.
enum class KeyFile { Read, Missing, Unusable };

// Why the key could not be had, in words, for the one who asked.
void tellWhy(std::string* whyNot, const std::string& reason) {
    if (whyNot != nullptr)
        *whyNot = reason;
}

std::string systemReason(int error) {
    return std::strerror(error);
}

// A read may deliver less than asked, so this loops until `size` bytes are in; the end of the file
// before that counts as failure.
bool readAll(int fd, unsigned char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Only a plain file of ours with exactly one key in it is taken; anything else is left alone.
// A key readable by others is made private before it is used.
KeyFile readKeyFile(const std::filesystem::path& file, SecretKey& key, std::string* whyNot) {
    UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Saved first, because building the message can change errno.
        const int error = errno;
        tellWhy(whyNot,
                "the per-user key file " + file.string() + " cannot be opened: " + systemReason(error));
        // A file in place of a folder on the way means no key either; making one says why.
        return error == ENOENT || error == ENOTDIR ? KeyFile::Missing : KeyFile::Unusable;
    }
    struct stat info {};
    // The checks look at the open descriptor, not the path, so the file judged is the file read
    // even if the name is replaced meanwhile.
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        info.st_size != static_cast<off_t>(kKeySize)) {
        tellWhy(whyNot, "the per-user key file " + file.string() +
                            " is not a file of the user's own that holds one key");
        return KeyFile::Unusable;
    }
    // 077 covers the group and other bits: 0644 leaves 044 and is tightened to 0600, while 0600
    // leaves 0 and skips the fchmod.
    if ((info.st_mode & 077) != 0 && fchmod(fd.get(), 0600) != 0) {
        tellWhy(whyNot, "the per-user key file " + file.string() +
                            " is readable by others and cannot be made private: " + systemReason(errno));
        return KeyFile::Unusable;
    }
    if (!readAll(fd.get(), key.data(), kKeySize)) {
        tellWhy(whyNot, "the per-user key file " + file.string() + " cannot be read");
        return KeyFile::Unusable;
    }
    return KeyFile::Read;
}

// Makes the new directory entry itself durable. This is best effort: the key is already in place,
// so a failure here is not reported.
void syncFolder(const std::filesystem::path& folder) {
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        fsync(fd.get());
}

// Writes a fresh key to a private temporary file and links it into place. link() fails when
// the name exists, so of two first uses at once exactly one key wins and both then read it.
bool createKeyFile(const std::filesystem::path& file, std::string* whyNot) {
    const std::filesystem::path folder = file.parent_path();
    if (int error = makeFolders(folder, 0700); error != 0) {
        tellWhy(whyNot,
                "the per-user key folder " + folder.string() + " cannot be created: " + systemReason(error));
        return false;
    }
    // Made in the key's own folder because link() cannot cross file systems. mkostemp writes the
    // chosen name back into the string, which link and unlink then use.
    std::string temporary = (folder / ".protect.key.XXXXXX").string();
    UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        tellWhy(whyNot, "no key file can be made in the per-user key folder " + folder.string() + ": " +
                            systemReason(errno));
        return false;
    }
    SecretKey fresh;
    // RAND_bytes does not report through errno. With it cleared, a failure there adds no unrelated
    // system reason to the message.
    errno = 0;
    // The contents are synced before the link below, so the final name never stands for a
    // half-written key.
    bool written = RAND_bytes(fresh.data(), static_cast<int>(kKeySize)) == 1 && fchmod(fd.get(), 0600) == 0 &&
                   writeAll(fd.get(), {reinterpret_cast<const char*>(fresh.data()), kKeySize}) &&
                   fsync(fd.get()) == 0;
    const int writeError = errno;
    fd.reset();
    // EEXIST counts as success: another process linked its key first, and this fresh one is
    // dropped.
    bool linked = written && (link(temporary.c_str(), file.c_str()) == 0 || errno == EEXIST);
    const int linkError = errno;
    // Removes only the temporary name; after a successful link the key lives on under its final
    // one. It runs on failure too, so no stray file stays behind.
    unlink(temporary.c_str());
    if (!written)
        tellWhy(whyNot, "the per-user key cannot be written in " + folder.string() +
                            (writeError != 0 ? ": " + systemReason(writeError) : std::string()));
    else if (!linked)
        tellWhy(whyNot,
                "the per-user key file " + file.string() + " cannot be created: " + systemReason(linkError));
    if (linked)
        syncFolder(folder);
    return linked;
}

// After creating a key the file is read again instead of using the fresh bytes, as another
// process's key may have won. The first read may already have filled `whyNot`, so its text counts
// only when this returns false.
bool loadKey(SecretKey& key, bool createMissing, std::string* whyNot) {
    const std::filesystem::path file = protectKeyPath();
    if (file.empty()) {
        tellWhy(whyNot, "there is no folder for the per-user key (no home folder is known)");
        return false;
    }
    KeyFile state = readKeyFile(file, key, whyNot);
    if (state == KeyFile::Missing && createMissing && createKeyFile(file, whyNot))
        state = readKeyFile(file, key, whyNot);
    return state == KeyFile::Read;
}

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes(std::string& text) {
    return reinterpret_cast<unsigned char*>(text.data());
}

// The cipher is chosen first, then the nonce length, and only then are key and nonce handed over,
// since the length decides how many nonce bytes are read.
bool startCipher(EVP_CIPHER_CTX* context, bool encrypting, const SecretKey& key, const unsigned char* nonce) {
    const EVP_CIPHER* cipher = EVP_aes_256_gcm();
    const int mode = encrypting ? 1 : 0;
    return EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, mode) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
           EVP_CipherInit_ex(context, nullptr, nullptr, key.data(), nonce, mode) == 1;
}

// The marker is authenticated too, so a blob cannot be passed off as another format.
bool addMarker(EVP_CIPHER_CTX* context) {
    int length = 0;
    // A null output buffer tells OpenSSL that these bytes are authenticated but not encrypted.
    // This has to come after the key and nonce and before the text.
    return EVP_CipherUpdate(context, nullptr, &length, bytes(kMarker), static_cast<int>(kMarker.size())) == 1;
}

} // namespace

std::filesystem::path protectKeyPath() {
    std::filesystem::path base = userDataHome();
    if (base.empty())
        return {};
    return base / "Vantry" / "protect.key";
}

std::optional<std::string> protectData(std::string_view plain, std::string* whyNot) {
    // OpenSSL takes lengths as int, so the whole blob, 32 bytes longer than the text, must stay
    // within INT_MAX; unprotectData applies the same bound.
    if (plain.size() > static_cast<size_t>(INT_MAX) - kMarker.size() - kNonceSize - kTagSize) {
        tellWhy(whyNot, "the text is too long to protect");
        return std::nullopt;
    }
    SecretKey key;
    if (!loadKey(key, true, whyNot))
        return std::nullopt;

    // Five bytes of text give a blob of 37: marker at 0, nonce at 4, encrypted text at 16, tag at
    // 21.
    std::string blob(kMarker.size() + kNonceSize + plain.size() + kTagSize, '\0');
    blob.replace(0, kMarker.size(), kMarker);
    unsigned char* nonce = bytes(blob) + kMarker.size();
    unsigned char* sealed = nonce + kNonceSize;
    unsigned char* tag = sealed + plain.size();
    // Each call needs a new nonce: using one twice under the same key breaks GCM's secrecy and its
    // authentication.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        tellWhy(whyNot, "no random nonce could be made");
        return std::nullopt;
    }

    CipherContextPtr context(EVP_CIPHER_CTX_new());
    int length = 0;
    int tail = 0;
    // The tag exists only once the final step has run, so it is fetched last.
    if (!context || !startCipher(context.get(), true, key, nonce) || !addMarker(context.get()) ||
        EVP_EncryptUpdate(context.get(), sealed, &length, bytes(plain), static_cast<int>(plain.size())) !=
            1 ||
        EVP_EncryptFinal_ex(context.get(), sealed + length, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
        tellWhy(whyNot, "the cipher failed");
        return std::nullopt;
    }
    return blob;
}

std::optional<std::string> unprotectData(std::string_view blob) {
    // The shortest blob accepted is 32 bytes, which is an empty text sealed.
    if (blob.size() < kMarker.size() + kNonceSize + kTagSize || blob.substr(0, kMarker.size()) != kMarker ||
        blob.size() > static_cast<size_t>(INT_MAX))
        return std::nullopt;
    SecretKey key;
    // No key is created here, since a new one could not open an existing blob.
    if (!loadKey(key, false, nullptr))
        return std::nullopt;

    const unsigned char* nonce = bytes(blob) + kMarker.size();
    const unsigned char* sealed = nonce + kNonceSize;
    const size_t sealedSize = blob.size() - kMarker.size() - kNonceSize - kTagSize;
    std::array<unsigned char, kTagSize> tag{};
    std::copy_n(sealed + sealedSize, kTagSize, tag.begin());

    std::string plain(sealedSize, '\0');
    CipherContextPtr context(EVP_CIPHER_CTX_new());
    int length = 0;
    int tail = 0;
    // DecryptUpdate writes out text before anything is verified; only the final step compares the
    // tag, so the tag must be set before it.
    bool opened =
        context && startCipher(context.get(), false, key, nonce) && addMarker(context.get()) &&
        EVP_DecryptUpdate(context.get(), bytes(plain), &length, sealed, static_cast<int>(sealedSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) ==
            1 &&
        EVP_DecryptFinal_ex(context.get(), bytes(plain) + length, &tail) == 1;
    if (!opened) {
        // What was decrypted failed authentication or was left incomplete, so it is wiped and not
        // returned.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}
