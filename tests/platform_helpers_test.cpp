// The platform's small helpers that the layers, the simulator and the tests share.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "Platform/fileio.h"
#include "Platform/filelock.h"
#include "Platform/fingerprint.h"
#include "Platform/livehandles.h"
#include "Platform/opensslptr.h"
#include "Platform/packedbytes.h"
#include "Platform/textcase.h"
#include "Platform/uniquefd.h"
#include "Platform/userdirs.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "TestCertificates.h"

namespace {

// Every byte value, several times over, longer than one read of the helper.
std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    // Since 7 is odd, each run of 256 positions holds every byte value once. The i / 256 term
    // shifts each following run by one, so neighbouring runs differ: position 0 gives 0, position
    // 1 gives 7, and position 256 gives 1793 & 0xFF = 1. A lost or swapped run therefore shows in
    // the comparison.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST(FileIo, WriteAllPutsEveryByteThroughAPipeThatTakesLessAtATime) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // Far more than the pipe holds: the writer sees short writes while the reader drains it.
    const std::string sent = patterned(3 * 1024 * 1024 + 17);
    std::string received;
    // The reader has to run beside the writer. With nobody draining the pipe, a blocking write
    // would wait forever once the pipe is full.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(readEnd.get(), buffer, sizeof buffer)) > 0)
            received.append(buffer, static_cast<size_t>(got));
    });
    const bool written = writeAll(writeEnd.get(), sent);
    // Closing the last write end is what lets read return 0. Done after the join instead, the
    // reader would never finish and the join would hang.
    writeEnd.reset();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received.size(), sent.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of bytes.
    EXPECT_TRUE(received == sent);
}

TEST(FileIo, WriteAllReportsTheFailureWithErrno) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd writeEnd(ends[1]);
    ::close(ends[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the whole test
    // process. Ignored, the write fails with EPIPE instead. The setting is process-wide and is not
    // put back here.
    std::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_FALSE(writeAll(writeEnd.get(), "lost"));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(writeAll(writeEnd.get(), "")); // nothing to write is no failure
}

TEST(FileIo, ReadWholeFileGivesTheExactBytesOrNone) {
    const TempDir dir;
    const std::string bytes = patterned(200 * 1024 + 3); // several reads, NUL bytes inside
    const std::filesystem::path file = dir.file("bytes.bin");
    {
        // The inner scope closes the descriptor before the file is read back.
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(writeAll(fd.get(), bytes));
    }
    const std::optional<std::string> read = readWholeFile(file);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == bytes);

    { UniqueFd fd(::open(dir.file("empty").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
    // An empty file gives an empty string, not nullopt, so callers can tell it from a file that
    // could not be read.
    EXPECT_EQ(readWholeFile(dir.file("empty")), std::string());

    // Cleared first, so that ENOENT below cannot be left over from an earlier call.
    errno = 0;
    EXPECT_EQ(readWholeFile(dir.file("missing")), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(readWholeFile(dir.path()), std::nullopt); // a folder has no content to read
}

// Packed or kept as they are, bytes read back the same, whole and piece by piece; packing
// releases what was given.
TEST(PackedBytes, ReadBackExactlyWholeAndInPieces) {
    const size_t piece = TPackedBytes::PieceBytes;
    std::string text;
    // At least 2 * piece + 5 bytes of a repeating line: it compresses well, and with pieces of at
    // most PieceBytes it takes three or more to read back.
    while (text.size() < 2 * piece + 5)
        text += "<e state=\"delivered\">\r\n";
    std::string noise(piece + 3, '\0');
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (char& byte : noise)
        byte = static_cast<char>(random());
    // The sizes sit on and around the edges: nothing, one byte, exactly one piece, and several
    // pieces with a remainder.
    const std::vector<std::string> cases = {"",   "x",  patterned(piece), patterned(3 * piece + 17),
                                            text, noise};
    for (const std::string& original : cases) {
        // Packing empties its argument, so it gets a copy and the original remains for the
        // comparisons.
        std::string given = original;
        const TPackedBytes packed = TPackedBytes::packed(given);
        EXPECT_TRUE(given.empty());
        // A capacity equal to that of a fresh string shows that the buffer was let go, not merely
        // cleared.
        EXPECT_EQ(given.capacity(), std::string().capacity());
        const TPackedBytes plain(original);
        // Empty input is the one case that stays unpacked. Noise counts as packed too, even though
        // it hardly compresses.
        EXPECT_EQ(packed.isPacked(), !original.empty());
        EXPECT_FALSE(plain.isPacked());
        for (const TPackedBytes* bytes : {&packed, &plain}) {
            EXPECT_EQ(bytes->size(), original.size());
            EXPECT_TRUE(bytes->bytes() == original) << original.size();
            std::string pieces;
            TPackedBytes::TReader reader(*bytes);
            // An empty piece marks the end, so a reader must not return one while bytes remain.
            for (std::string_view next = reader.next(); !next.empty(); next = reader.next()) {
                EXPECT_LE(next.size(), piece);
                pieces.append(next);
            }
            // Asking again after the end must keep giving an empty piece.
            EXPECT_TRUE(reader.next().empty());
            EXPECT_TRUE(pieces == original) << original.size();
        }
    }
    std::string repeated = text;
    // Guards the gain in memory: the repeated line must be held in less than a twentieth of its
    // size.
    EXPECT_LT(TPackedBytes::packed(repeated).heldBytes(), text.size() / 20);
}

TEST(TextCase, ComparesAsciiLettersOnly) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    // The last pair holds the same byte above ASCII on both sides and differs only in its ASCII
    // letters. Its literals are split before the e because a hex escape would otherwise swallow
    // that letter as another digit.
    const std::vector<Case> cases = {
        {"Content-Length", "content-LENGTH", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"[", "{", false},       // 0x5B and 0x7B differ by the case bit but are not letters
        {"@", "`", false},       // nor are 0x40 and 0x60
        {"\xC4", "\xE4", false}, // bytes above ASCII are compared as they are
        {"stra\xDF"
         "e",
         "STRA\xDF"
         "E",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Each pair is also tried the other way round, so an answer that depends on the argument
        // order, such as with "abc" and "abcd", is caught.
        EXPECT_EQ(equalsIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(startsWithIgnoreCase("HTTPS://host", "https://"));
    EXPECT_FALSE(startsWithIgnoreCase("http", "https://"));
    EXPECT_TRUE(endsWithIgnoreCase("Host.INVALID", ".invalid"));
    // The text is one character shorter than the suffix, so this also covers a suffix that reaches
    // past the start.
    EXPECT_FALSE(endsWithIgnoreCase("invalid", ".invalid"));
}

TEST(LiveHandles, OnlyHandlesGivenOutAndNotTakenBackAreFound) {
    LiveHandles<std::string> handles;
    // add takes over the object and gives back its plain pointer, which serves as the handle from
    // then on.
    std::string* first = handles.add(std::make_unique<std::string>("first"));
    std::string* second = handles.add(std::make_unique<std::string>("second"));
    EXPECT_EQ(handles.find(first), first);
    EXPECT_EQ(handles.find(second), second);
    // A live object of the right type is still unknown, because its address was never added.
    const std::string notGivenOut;
    EXPECT_EQ(handles.find(&notGivenOut), nullptr);
    EXPECT_EQ(handles.find(nullptr), nullptr);

    // Ownership comes back to the caller, so the object stays alive in back while the lookups
    // below show that its handle is gone.
    std::unique_ptr<std::string> back = handles.remove(first);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(*back, "first");
    EXPECT_EQ(handles.find(first), nullptr);
    EXPECT_EQ(handles.remove(first), nullptr); // a second close finds nothing
    EXPECT_EQ(handles.remove(second)->size(), 6u);
}

TEST(Fingerprint, IsTheCertificatesSha256AsColonSeparatedUpperCaseHex) {
    const TestCertificates& certificates = TestCertificates::shared();
    for (const auto& file : {certificates.caCert, certificates.serverCert, certificates.clientCert}) {
        BioPtr bio(BIO_new_file(file.c_str(), "rb"));
        ASSERT_TRUE(bio);
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(certificate);
        const std::string text = fingerprintText(certificate.get());
        // A SHA-256 has 32 bytes: two hex digits each and 31 colons between them make 95
        // characters.
        EXPECT_EQ(text.size(), 32u * 3 - 1);
        EXPECT_EQ(text, TestCertificates::sha256Fingerprint(file));
    }
    EXPECT_EQ(fingerprintText(nullptr), "");
}

TEST(FileLock, TwoHoldersInOneProcessExcludeEachOtherUntilTheFirstLetsGo) {
    const TempDir dir;
    const std::filesystem::path file = dir.path() / "box.lock";
    TFileLock first;
    // A wait of zero milliseconds still takes a free lock. The result is 0 on success and an errno
    // value otherwise.
    ASSERT_EQ(first.acquire(file, std::chrono::milliseconds(0)), 0);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    TFileLock second;
    int waits = 0;
    const auto started = std::chrono::steady_clock::now();
    // The callback reports that waiting has begun. It must run once for the whole wait, not once
    // per try.
    EXPECT_EQ(second.acquire(file, std::chrono::milliseconds(200), [&waits] { ++waits; }), EWOULDBLOCK);
    // The refusal may not come early: the full 200 ms have to pass before EWOULDBLOCK.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(waits, 1);
    EXPECT_FALSE(second.held());

    // Let go while the second waits: it gets the lock within its wait.
    std::thread releaser([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.release();
    });
    // The release comes after about 100 ms, far inside the limit of ten seconds. The thread uses
    // first, so it is joined before the test ends.
    EXPECT_EQ(second.acquire(file, std::chrono::seconds(10)), 0);
    releaser.join();
    EXPECT_TRUE(second.held());
}

TEST(FileLock, ALinkOrAMissingFolderIsRefusedWithItsErrno) {
    const TempDir dir;
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link.lock");
    TFileLock lock;
    EXPECT_EQ(lock.acquire(dir.path() / "link.lock", std::chrono::milliseconds(0)), ELOOP);
    // The link points to a name that does not exist. Had the lock file been opened through it,
    // that file would now have been created.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
    // The missing folder is reported, not created.
    EXPECT_EQ(lock.acquire(dir.path() / "no" / "box.lock", std::chrono::milliseconds(0)), ENOENT);
}

TEST(UserDirs, RuntimeFolderIsTheVariableOrAPrivateFolderOfThisUser) {
    {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", "/some/runtime");
        EXPECT_EQ(userRuntimeDir(), std::filesystem::path("/some/runtime"));
    }
    // An unset variable and a relative path are treated alike: both lead to the fallback folder.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("relative")}) {
        const ScopedEnv runtime("XDG_RUNTIME_DIR", value);
        const std::filesystem::path folder = userRuntimeDir();
        ASSERT_FALSE(folder.empty());
        struct stat info {};
        // lstat looks at the entry itself, so a symbolic link in the folder's place would fail the
        // directory check.
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        // 077 picks out the rights of group and others: mode 0700 leaves 0, while 0750 would leave
        // 050 and fail.
        EXPECT_EQ(info.st_mode & 077, 0u);
    }
}

} // namespace
