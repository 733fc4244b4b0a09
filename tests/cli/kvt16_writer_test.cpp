// SPDX-License-Identifier: GPL-3.0-or-later
// The KVT16 writer against a plain fopen(path, "wb") on the same kind of
// path: links, modes, owners, hard links, folders the caller cannot write,
// sticky folders, trailing slashes, run as root and as an ordinary user.
// Each case builds the same fixture twice, writes one copy with fopen and
// the other with the writer, in one child process under one user and umask,
// and compares the outcome and the whole resulting tree (types, modes,
// owners, link counts, link texts, contents, extended attributes).
// A second table holds the writer's own promise on a failing write: the
// file at the path keeps its old bytes and no temporary is left. Then a
// writer killed at any moment, and a disk with room for the image but not
// for a second copy of it.
#include "cli/kvt16_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace rawkiln::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOrdinaryUser = 65534;  // nobody
constexpr uid_t kOtherUser = 4242;
// The small image is 3 by 2 pixels with three samples each. That gives 18 samples and, with the
// 16-byte header, a 52-byte file, which is shorter than kOld so that a missing truncation shows in
// the compared contents.
constexpr std::uint32_t kWidth = 3;
constexpr std::uint32_t kHeight = 2;

// The samples are built once, on the first call, and shared by both ways of writing. Sample i is
// 1000*i+7, so the last of the 18 is 17007, which still fits in 16 bits.
const std::vector<std::uint16_t>& image()
{
    static const std::vector<std::uint16_t> samples = [] {
        std::vector<std::uint16_t> s(3 * kWidth * kHeight);
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<std::uint16_t>(1000 * i + 7);
        }
        return s;
    }();
    return samples;
}

std::string imageBytes()
{
    // The header: the 8-byte tag, then width and height as four bytes each, low byte first, the
    // same layout BigImage::bytes builds. The explicit length of 16 keeps the zero bytes at which
    // a C string would end.
    std::string bytes("KVT16RGB\x03\x00\x00\x00\x02\x00\x00\x00", 16);
    // The samples follow in the host's memory order, two bytes each, which is 36 bytes here.
    bytes.append(reinterpret_cast<const char*>(image().data()), image().size() * 2);
    return bytes;
}

// What one way of writing gave: success, or the system's error text.
struct Result {
    bool ok = false;
    // Empty on success; otherwise the text strerror gives, so that both ways of writing compare on
    // the same wording.
    std::string error;
    // Compares both fields, so a failure with other wording counts as a different outcome.
    bool operator==(const Result&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a Result in a failed
// expectation.
void PrintTo(const Result& result, std::ostream* os)
{
    *os << (result.ok ? "success" : "failure") << " \"" << result.error << "\"";
}

// The reference behaviour: fopen with "wb" creates or truncates the file and follows links, then
// the same bytes the writer gets are written.
Result plainFopen(const std::string& path)
{
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return {false, std::strerror(errno)};
    }
    const std::string bytes = imageBytes();
    // A short fwrite keeps errno as the error. Buffered bytes may reach the file only at fclose,
    // so a failure there is checked next and is taken only when no earlier error was recorded.
    int error = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() ? 0 : errno;
    if (std::fclose(file) != 0 && error == 0) {
        // EIO is used when fclose fails without setting errno, so that a failure never turns into
        // success.
        error = errno != 0 ? errno : EIO;
    }
    return error == 0 ? Result{true, ""} : Result{false, std::strerror(error)};
}

// Calls the writer with its messages captured in memory and shapes the outcome like plainFopen's.
// Success counts only when the writer returns true and prints nothing; on failure the error is the
// text after "Failed to write <path>: ", without its newline.
Result throughWriter(const std::string& path)
{
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* err = ::open_memstream(&text, &length);
    const bool ok = writeKvt16File(path.c_str(), kWidth, kHeight, image().data(), err);
    // The stream must be closed before text and length are read, since open_memstream fills them
    // in at flush or close.
    std::fclose(err);
    std::string message(text, length);
    std::free(text);
    if (ok) {
        return {message.empty(), message};
    }
    const std::string prefix = "Failed to write " + path + ": ";
    // A message not in the expected form is kept whole under "unexpected message:", so the
    // comparison fails and shows it. The prefix check runs first, so an empty message never
    // reaches back().
    if (message.rfind(prefix, 0) != 0 || message.back() != '\n') {
        return {false, "unexpected message: " + message};
    }
    return {false, message.substr(prefix.size(), message.size() - prefix.size() - 1)};
}

// The identity a child process writes as; its uid is compared with the test's effective uid to
// decide whether to switch.
struct Identity {
    uid_t uid;
    gid_t gid;
};

// Runs `body` in a child process under `who` and `mask`; gives the two
// results it wrote back.
std::vector<Result> runAs(Identity who, mode_t mask, rlim_t sizeLimit,
                          const std::function<std::vector<Result>()>& body)
{
    // Results travel back through this pipe, one line per Result: "1" or "0", then the error text,
    // which from strerror holds no newline.
    int channel[2];
    if (::pipe(channel) != 0) {
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        ::umask(mask);
        // SIGXFSZ is ignored so that going past the size limit fails the write with EFBIG instead
        // of ending the child.
        if (sizeLimit != RLIM_INFINITY) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{sizeLimit, sizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Supplementary groups and the gid are set before the uid, because after setuid to an
        // ordinary user they could no longer be changed. Exit code 3 marks a failed switch.
        if (who.uid != ::geteuid() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) {
            ::_exit(3);
        }
        std::string out;
        for (const Result& r : body()) {
            out += (r.ok ? "1" : "0") + r.error + "\n";
        }
        // Exit code 4 marks a short write to the pipe. _exit leaves the process without running
        // the child's copy of atexit handlers.
        const bool sent = ::write(channel[1], out.data(), out.size()) ==
                          static_cast<ssize_t>(out.size());
        ::_exit(sent ? 0 : 4);
    }
    ::close(channel[1]);
    std::string in;
    char chunk[512];
    // Reads until end of file, which comes once the child has exited, because the parent closed
    // its own write end just above.
    for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;) {
        in.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<Result> results;
    // A child that was killed, failed to switch user or failed to send yields an empty vector,
    // which the callers' size assertions then report.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return results;
    }
    // Each line gives one Result: its first character is the flag, and the rest, up to the
    // newline, is the error text.
    for (std::size_t at = 0; at < in.size();) {
        const std::size_t end = in.find('\n', at);
        results.push_back({in[at] == '1', in.substr(at + 1, end - at - 1)});
        at = end + 1;
    }
    return results;
}

// Returns the whole contents, or an empty string when the file cannot be opened, so a missing file
// reads as empty.
std::string readBytes(const fs::path& path)
{
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
            bytes.append(chunk, n);
        }
        std::fclose(f);
    }
    return bytes;
}

// Everything a caller could see of the tree under `base`, the base's own
// name replaced so that two copies compare equal.
void describeFolder(const fs::path& base, const fs::path& folder, std::vector<std::string>& lines)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::path path = entry.path();
        // lstat rather than stat, so a link is described as a link and a link to a folder is not
        // descended into. st_mode includes the file type bits.
        struct stat info {};
        ::lstat(path.c_str(), &info);
        // The path is relative to base, so the same entry under plain and under writer gives the
        // same line.
        std::string line = path.lexically_relative(base).string() + " mode " +
                           std::to_string(info.st_mode) + " owner " + std::to_string(info.st_uid) +
                           ":" + std::to_string(info.st_gid) + " links " +
                           std::to_string(info.st_nlink);
        if (S_ISLNK(info.st_mode)) {
            std::string target = fs::read_symlink(path).string();
            // Absolute targets under base, as in the absolute-link case, get base replaced by
            // <base>, so the two copies still match.
            if (target.rfind(base.string(), 0) == 0) {
                target = "<base>" + target.substr(base.string().size());
            }
            line += " -> " + target;
        } else if (S_ISREG(info.st_mode)) {
            line += " bytes " + readBytes(path);
            // Holds the attribute names, each ending in a zero byte, up to 256 bytes of them. With
            // no attributes or an error, nothing is appended after "xattrs".
            char names[256] = {};
            const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
            line += " xattrs " + std::string(names, size > 0 ? static_cast<std::size_t>(size) : 0);
        }
        lines.push_back(line);
        // Recurses only into real folders, since info came from lstat.
        if (S_ISDIR(info.st_mode)) {
            describeFolder(base, path, lines);
        }
    }
}

std::string describe(const fs::path& base)
{
    std::vector<std::string> lines;
    describeFolder(base, base, lines);
    // Sorting makes the order of directory iteration, which can differ between the two copies,
    // irrelevant.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Fixture builders; `owner` of -1 keeps root's (the test process's) own.
void makeFile(const fs::path& path, const std::string& bytes, mode_t mode, uid_t owner, gid_t group)
{
    // Runs in the test process, which must be root for the fixture tests, so chown may hand the
    // file to any user.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // chmod comes after chown because, on Linux, chown of a regular file clears its set-user-ID
    // bit, which the set-uid case needs kept.
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void makeFolder(const fs::path& path, mode_t mode, uid_t owner, gid_t group)
{
    // create_directory leaves an existing folder in place, and the chown and chmod still apply to
    // it.
    fs::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void makeLink(const std::string& target, const fs::path& at)
{
    // The target is stored as given, so a relative target resolves from the link's own folder, not
    // from the base.
    fs::create_symlink(target, at);
}

const std::string kOld(100, 'o');  // an old file, longer than the new image

// One row of the fopen comparison: the same setup runs on both bases, then fopen and the writer
// each write to path beneath their base.
struct Case {
    const char* name;
    const char* path;  // relative to the fixture's base folder
    // Builds the fixture; `me` is the identity that will write.
    std::function<void(const fs::path& base, Identity me)> setup;
    // Texts come from strerror, as in Result. Checking fopen against them shows that the fixture
    // really produces the situation the row names.
    const char* asRoot;  // expected error text as root, "" for success
    const char* asUser;  // the same as an ordinary user
    // The umask of the child that writes. It shapes the mode of a newly created file, which
    // describe compares.
    mode_t umask = 022;
};

const char* text(int error)
{
    // A short name that keeps the table's expected errors on one line.
    return std::strerror(error);
}

std::vector<Case> fopenCases()
{
    using B = const fs::path&;
    // Root passes file and folder permission checks, so rows that expect EACCES for the user
    // expect success as root. For example, "own read-only file" at mode 0444 is written by root
    // but refused to the ordinary user.
    return {
        {"new file", "out.kvt16", [](B, Identity) {}, "", ""},
        {"new file under umask 077", "out.kvt16", [](B, Identity) {}, "", "", 077},
        {"new file under umask 0", "out.kvt16", [](B, Identity) {}, "", "", 0},
        {"own file, mode 0600, longer than the image", "out.kvt16",
         [](B b, Identity me) { makeFile(b / "out.kvt16", kOld, 0600, me.uid, me.gid); }, "", ""},
        {"own read-only file", "out.kvt16",
         [](B b, Identity me) { makeFile(b / "out.kvt16", kOld, 0444, me.uid, me.gid); }, "",
         text(EACCES)},
        {"another user's writable file", "out.kvt16",
         [](B b, Identity) { makeFile(b / "out.kvt16", kOld, 0666, kOtherUser, kOtherUser); }, "",
         ""},
        {"another user's file, not writable for others", "out.kvt16",
         [](B b, Identity) { makeFile(b / "out.kvt16", kOld, 0644, kOtherUser, kOtherUser); }, "",
         text(EACCES)},
        {"own file of another group", "out.kvt16",
         [](B b, Identity me) { makeFile(b / "out.kvt16", kOld, 0664, me.uid, kOtherUser); }, "",
         ""},
        {"own set-uid file", "out.kvt16",
         [](B b, Identity me) { makeFile(b / "out.kvt16", kOld, 04755, me.uid, me.gid); }, "", ""},
        {"file with an extended attribute", "out.kvt16",
         [](B b, Identity me) {
             makeFile(b / "out.kvt16", kOld, 0644, me.uid, me.gid);
             // An attribute in the user namespace. describe lists it, so both copies must agree on
             // whether it survives the write.
             ASSERT_EQ(::setxattr((b / "out.kvt16").c_str(), "user.note", "x", 1, 0), 0);
         },
         "", ""},
        {"file with a second hard link", "out.kvt16",
         [](B b, Identity me) {
             makeFile(b / "out.kvt16", kOld, 0644, me.uid, me.gid);
             // The second name shares the inode. fopen truncates that inode, so other-name shows
             // the new bytes too and the link count stays 2.
             fs::create_hard_link(b / "out.kvt16", b / "other-name");
         },
         "", ""},
        {"link to a file", "out.kvt16",
         [](B b, Identity me) {
             makeFile(b / "real", kOld, 0640, me.uid, me.gid);
             makeLink("real", b / "out.kvt16");
         },
         "", ""},
        {"absolute link to a file", "out.kvt16",
         [](B b, Identity me) {
             makeFile(b / "real", kOld, 0640, me.uid, me.gid);
             // An absolute target under base; describeFolder replaces base with <base> so the two
             // copies still compare equal.
             makeLink((b / "real").string(), b / "out.kvt16");
         },
         "", ""},
        {"link through .. to a file", "d/out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "d", 0755, me.uid, me.gid);
             makeFile(b / "real", kOld, 0600, me.uid, me.gid);
             // The target climbs out of d, so it resolves from d, not from base.
             makeLink("../real", b / "d/out.kvt16");
         },
         "", ""},
        {"chain of links into another folder", "out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "d", 0755, me.uid, me.gid);
             makeFile(b / "d/real", kOld, 0600, me.uid, me.gid);
             makeLink("d/second", b / "out.kvt16");
             // out.kvt16 points to d/second, which resolves inside d to d/real: two hops, the
             // second relative to d.
             makeLink("real", b / "d/second");
         },
         "", ""},
        {"dangling link", "out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "d", 0755, me.uid, me.gid);
             // The link's target does not exist yet. fopen creates d/new.kvt16 through it and
             // leaves the link as it is.
             makeLink("d/new.kvt16", b / "out.kvt16");
         },
         "", ""},
        {"dangling chain of links", "out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "d", 0755, me.uid, me.gid);
             makeLink("second", b / "out.kvt16");
             makeLink("d/new.kvt16", b / "second");
         },
         "", ""},
        {"dangling link into a missing folder", "out.kvt16",
         [](B b, Identity) { makeLink("missing/new.kvt16", b / "out.kvt16"); }, text(ENOENT),
         text(ENOENT)},
        {"link to a folder", "out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "d", 0755, me.uid, me.gid);
             // Opening a folder for writing fails with EISDIR, through a link as well.
             makeLink("d", b / "out.kvt16");
         },
         text(EISDIR), text(EISDIR)},
        {"link loop", "out.kvt16",
         [](B b, Identity) {
             makeLink("second", b / "out.kvt16");
             // Each link names the other, so resolving never ends and fails with ELOOP.
             makeLink("out.kvt16", b / "second");
         },
         text(ELOOP), text(ELOOP)},
        {"folder at the path", "out.kvt16",
         [](B b, Identity me) { makeFolder(b / "out.kvt16", 0755, me.uid, me.gid); }, text(EISDIR),
         text(EISDIR)},
        {"trailing slash, no such name", "out.kvt16/", [](B, Identity) {}, text(EISDIR),
         text(EISDIR)},
        {"trailing slash after a file", "out.kvt16/",
         [](B b, Identity me) { makeFile(b / "out.kvt16", kOld, 0644, me.uid, me.gid); },
         text(EISDIR), text(EISDIR)},
        {"missing folder", "missing/out.kvt16", [](B, Identity) {}, text(ENOENT), text(ENOENT)},
        {"new file in a folder the caller cannot write", "ro/out.kvt16",
         [](B b, Identity) { makeFolder(b / "ro", 0555, 0, 0); }, "", text(EACCES)},
        {"writable file in a folder the caller cannot write", "ro/out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "ro", 0755, 0, 0);
             makeFile(b / "ro/out.kvt16", kOld, 0644, me.uid, me.gid);
             // The folder is closed to writing only after the file is in place. fopen opens an
             // existing writable file in place, so both identities expect success.
             ASSERT_EQ(::chmod((b / "ro").c_str(), 0555), 0);
         },
         "", ""},
        {"file in a folder the caller cannot search", "closed/out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "closed", 0755, kOtherUser, kOtherUser);
             makeFile(b / "closed/out.kvt16", kOld, 0666, me.uid, me.gid);
             // With mode 0700 and another owner, only root can search the folder. The file inside
             // is writable by all but unreachable for the ordinary user.
             ASSERT_EQ(::chmod((b / "closed").c_str(), 0700), 0);
         },
         "", text(EACCES)},
        {"another user's writable file in a sticky world-writable folder", "tmp/out.kvt16",
         [](B b, Identity) {
             makeFolder(b / "tmp", 01777, 0, 0);
             // In a sticky folder only an entry's owner, the folder's owner or root may remove or
             // rename it, while fopen only opens the file.
             makeFile(b / "tmp/out.kvt16", kOld, 0666, kOtherUser, kOtherUser);
         },
         "", ""},
        {"own file in a sticky world-writable folder", "tmp/out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "tmp", 01777, 0, 0);
             makeFile(b / "tmp/out.kvt16", kOld, 0600, me.uid, me.gid);
         },
         "", ""},
        {"new file in a set-group-id folder", "g/out.kvt16",
         [](B b, Identity me) { makeFolder(b / "g", 02777, me.uid, kOtherUser); }, "", ""},
        {"own file of the caller's group in a set-group-id folder", "g/out.kvt16",
         [](B b, Identity me) {
             makeFolder(b / "g", 02777, me.uid, kOtherUser);
             // The file's group is the caller's, whereas a file created in this set-group-ID
             // folder takes the folder's group, kOtherUser. describe shows which group the writer
             // leaves.
             makeFile(b / "g/out.kvt16", kOld, 0644, me.uid, me.gid);
         },
         "", ""},
    };
}

// Each test gets its own folder in the temporary directory, named after the process id and the
// test, and removed both before and after the test.
class RawkilnKvt16Writer : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() /
               ("rawkiln-writer-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // Takes away group and other write bits, leaving mode 0755: others can pass through to
        // plain and writer but cannot add entries here.
        fs::permissions(root, fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
    }
    void TearDown() override { fs::remove_all(root); }

    // A fresh pair of base folders owned by `me`: one for fopen, one for
    // the writer.
    std::pair<fs::path, fs::path> freshBases(Identity me)
    {
        // Both bases are rebuilt for each case, so nothing one case left can affect the next. They
        // belong to me, so an ordinary user may create files in them.
        fs::remove_all(root / "plain");
        fs::remove_all(root / "writer");
        for (const char* name : {"plain", "writer"}) {
            makeFolder(root / name, 0755, me.uid, me.gid);
        }
        return {root / "plain", root / "writer"};
    }

    static std::vector<Identity> identities()
    {
        // Anyone but root is tested only as themselves. Root is tested both as itself and as
        // kOrdinaryUser.
        if (::geteuid() != 0) {
            return {{::geteuid(), ::getegid()}};
        }
        return {{0, 0}, {kOrdinaryUser, kOrdinaryUser}};
    }

    fs::path root;
};

TEST_F(RawkilnKvt16Writer, BehavesAsPlainFopenOnEveryKindOfPath)
{
    // The fixtures chown files to other users, which needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the fixtures give files to other users: run as root";
    }
    for (const Identity me : identities()) {
        for (const Case& c : fopenCases()) {
            SCOPED_TRACE(std::string(c.name) + (me.uid == 0 ? ", as root" : ", as an ordinary user"));
            const auto [plain, writer] = freshBases(me);
            c.setup(plain, me);
            c.setup(writer, me);
            // The fixtures must match before writing, so any later difference comes from the way
            // of writing.
            ASSERT_EQ(describe(plain), describe(writer));
            const std::string plainPath = (plain / c.path).string();
            const std::string writerPath = (writer / c.path).string();
            // Both writes happen in one child, under one identity and umask, one after the other.
            const std::vector<Result> results = runAs(me, c.umask, RLIM_INFINITY, [&] {
                return std::vector<Result>{plainFopen(plainPath), throughWriter(writerPath)};
            });
            ASSERT_EQ(results.size(), 2u);
            const std::string expected = me.uid == 0 ? c.asRoot : c.asUser;
            // Checking fopen against the table first separates a fixture that misses the named
            // situation from a writer that behaves differently.
            EXPECT_EQ(results[0], (Result{expected.empty(), expected})) << "the fixture is not the case";
            EXPECT_EQ(results[1], results[0]);
            // The whole trees must match: types, modes, owners, link counts, link texts, contents
            // and attributes.
            EXPECT_EQ(describe(writer), describe(plain));
        }
    }
}

// A write that fails part way (the file size limit stands in for a full
// disk): the message is fopen's, and where the writer renames, the path
// keeps its old state and no temporary is left. Where it must write in
// place (a second hard link), the partial file is what fopen leaves.
TEST_F(RawkilnKvt16Writer, FailedWriteKeepsTheOldFileWhereItRenames)
{
    struct FailCase {
        const char* name;
        std::function<void(const fs::path& base, Identity me)> setup;
        // True where the writer is expected to leave the tree exactly as it was before. False for
        // the hard link, where the tree should instead equal what fopen left.
        bool keepsOldState;
    };
    const std::vector<FailCase> cases = {
        {"new file", [](const fs::path&, Identity) {}, true},
        {"existing file",
         [](const fs::path& b, Identity me) { makeFile(b / "out.kvt16", kOld, 0600, me.uid, me.gid); },
         true},
        {"dangling link",
         [](const fs::path& b, Identity) { makeLink("new.kvt16", b / "out.kvt16"); }, true},
        {"link to a file",
         [](const fs::path& b, Identity me) {
             makeFile(b / "real", kOld, 0644, me.uid, me.gid);
             makeLink("real", b / "out.kvt16");
         },
         true},
        {"file with a second hard link",
         [](const fs::path& b, Identity me) {
             makeFile(b / "out.kvt16", kOld, 0644, me.uid, me.gid);
             fs::create_hard_link(b / "out.kvt16", b / "other-name");
         },
         false},
    };
    // Runs under the test's own identity, so this test does not need root.
    const Identity me{::geteuid(), ::getegid()};
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [plain, writer] = freshBases(me);
        c.setup(plain, me);
        c.setup(writer, me);
        // Taken after setup and before the write, for the cases that keep their old state.
        const std::string before = describe(writer);
        // A 20-byte file size limit lets the 16-byte header through but not the 52-byte image;
        // both writes are expected to fail with EFBIG.
        const std::vector<Result> results = runAs(me, 022, 20, [&] {
            return std::vector<Result>{plainFopen((plain / "out.kvt16").string()),
                                       throughWriter((writer / "out.kvt16").string())};
        });
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0], (Result{false, text(EFBIG)}));
        EXPECT_EQ(results[1], results[0]);
        if (c.keepsOldState) {
            EXPECT_EQ(describe(writer), before);
        } else {
            // Both partial results must agree, whatever number of bytes the limit let through.
            EXPECT_EQ(describe(writer), describe(plain));
        }
    }
}

// An image of width x 1000 pixels whose samples depend on `seed`, and its
// file's bytes.
struct BigImage {
    std::uint32_t width = 0;
    std::uint32_t height = 1000;
    std::vector<std::uint16_t> samples;
    // Same layout as imageBytes: the tag, width and height as four bytes each with the lowest
    // first, then the samples in host order.
    std::string bytes() const
    {
        std::string b("KVT16RGB", 8);
        for (const std::uint32_t v : {width, height}) {
            for (int k = 0; k < 4; ++k) {
                b += static_cast<char>((v >> (8 * k)) & 0xff);
            }
        }
        b.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
        return b;
    }
};

BigImage bigImage(std::uint32_t width, std::uint16_t seed)
{
    BigImage image;
    image.width = width;
    // Width 2000 gives 2000*1000*3 = 6 000 000 samples, that is 12 000 000 bytes plus the 16-byte
    // header.
    image.samples.resize(std::size_t{width} * image.height * 3);
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
        // Sample i is i*31+seed, wrapping modulo 65536, so different seeds give different
        // contents.
        image.samples[i] = static_cast<std::uint16_t>(i * 31 + seed);
    }
    return image;
}

bool writeBig(const fs::path& path, const BigImage& image)
{
    // Messages go to /dev/null; only the returned flag counts.
    std::FILE* quiet = std::fopen("/dev/null", "w");
    const bool ok = writeKvt16File(path.c_str(), image.width, image.height, image.samples.data(), quiet);
    std::fclose(quiet);
    return ok;
}

// Returns the sorted file names in one folder, without descending into subfolders; an empty folder
// gives an empty vector.
std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Like throughWriter, but for a BigImage. Any message not in the failure form, including one
// printed on success, comes back whole with ok false.
Result throughWriterBig(const fs::path& path, const BigImage& image)
{
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* err = ::open_memstream(&text, &length);
    const bool ok = writeKvt16File(path.c_str(), image.width, image.height, image.samples.data(), err);
    std::fclose(err);
    std::string message(text, length);
    std::free(text);
    const std::string prefix = "Failed to write " + path.string() + ": ";
    if (ok || message.rfind(prefix, 0) != 0 || message.back() != '\n') {
        return {ok && message.empty(), message};
    }
    return {false, message.substr(prefix.size(), message.size() - prefix.size() - 1)};
}

// A writer ended at moments spread over its write, replacing a file and
// creating one. By SIGTERM (what a host's stop or an interrupt sends): the
// folder is as it was or holds the whole new file, never a temporary or a
// part of the image. By SIGKILL the same, except that a kill falling
// between the link of the finished file and its rename over the old one
// (two system calls) leaves the whole new file under its unique name.
TEST_F(RawkilnKvt16Writer, EndedAtAnyMomentLeavesTheOldStateOrTheWholeFile)
{
    const BigImage image = bigImage(2000, 7);  // 12 MB
    const std::string wanted = image.bytes();
    const fs::path folder = root / "kills";
    fs::create_directories(folder);
    // Times one complete write to scale the kill delays; the loop removes this file again.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(writeBig(folder / "out.kvt16", image));
    const auto once = std::chrono::steady_clock::now() - start;
    constexpr int kKills = 24;
    for (const int signal : {SIGTERM, SIGKILL}) {
        // For each signal, whole counts runs that end with the new file and before counts runs
        // that end in the old state. named counts runs that leave the finished file under a
        // temporary name.
        int whole = 0;
        int before = 0;
        int named = 0;
        for (const bool replacing : {true, false}) {
            for (int k = 0; k < kKills; ++k) {
                SCOPED_TRACE(std::string(signal == SIGTERM ? "SIGTERM, " : "SIGKILL, ") +
                             (replacing ? "replacing, kill " : "creating, kill ") + std::to_string(k));
                // Each kill starts from a fresh folder, which holds the 100-byte old file when
                // replacing.
                fs::remove_all(folder);
                fs::create_directories(folder);
                if (replacing) {
                    makeFile(folder / "out.kvt16", kOld, 0644, ::geteuid(), ::getegid());
                }
                // The writer runs in a child of its own so that it can be signalled; its exit
                // status is not checked.
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::_exit(writeBig(folder / "out.kvt16", image) ? 0 : 1);
                }
                // Delays run from once*3/48 to once*3*24/48, that is from a sixteenth of the
                // measured write up to one and a half times it, so the later kills can land after
                // the write has finished.
                std::this_thread::sleep_for(once * 3 * (k + 1) / (2 * kKills));
                ::kill(pid, signal);
                int status = 0;
                ::waitpid(pid, &status, 0);
                std::vector<std::string> names = namesIn(folder);
                // Names sort by byte value, so a leftover starting with ".kvt16-" comes before
                // out.kvt16 and is names[0].
                if (signal == SIGKILL && replacing && names.size() == 2 && names[0].rfind(".kvt16-", 0) == 0) {
                    EXPECT_EQ(readBytes(folder / names[0]), wanted) << "a part of the image under " << names[0];
                    names.erase(names.begin());
                    ++named;
                }
                // An empty folder is allowed only when creating, where the kill came before the
                // new file was in place.
                if (names.empty()) {
                    EXPECT_FALSE(replacing) << "the old file is gone";
                    ++before;
                    continue;
                }
                ASSERT_EQ(names, std::vector<std::string>{"out.kvt16"});
                const std::string bytes = readBytes(folder / "out.kvt16");
                // Only the whole new image is acceptable, or, when replacing, the old 100 bytes.
                EXPECT_TRUE(bytes == wanted || (replacing && bytes == kOld)) << bytes.size() << " bytes";
                // Increments whichever counter the contents select.
                ++(bytes == wanted ? whole : before);
            }
        }
        // The printed counts show how the kills spread over the write; no assertion rests on them.
        std::cout << "[ kills ] " << (signal == SIGTERM ? "SIGTERM" : "SIGKILL") << ", " << 2 * kKills
                  << " kills over a " << std::chrono::duration<double>(once).count() << " s write: " << before
                  << " before the file was in place, " << whole << " after, " << named
                  << " between link and rename\n";
    }
}

// Runs `body` in a child process with a folder of its own on a tmpfs of
// `megabytes` (a mount namespace of its own); gives the results it wrote
// back, or nothing when no such folder can be made here.
std::optional<std::vector<Result>> onSmallDisk(const fs::path& mountPoint, int megabytes,
                                               const std::function<std::vector<Result>()>& body)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        return std::nullopt;
    }
    // Created before fork, so the folder exists outside the namespace. The child's mount covers it
    // only inside that namespace, which ends when the child exits.
    fs::create_directories(mountPoint);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        const std::string size = "size=" + std::to_string(megabytes) + "m";
        // A new mount namespace, then / made private recursively so the tmpfs mount does not
        // propagate back. Any failure exits with 5, and the caller skips the test.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            ::_exit(5);
        }
        std::string out;
        for (const Result& r : body()) {
            out += (r.ok ? "1" : "0") + r.error + "\n";
        }
        const bool sent = ::write(channel[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(sent ? 0 : 4);
    }
    ::close(channel[1]);
    std::string in;
    char chunk[512];
    for (ssize_t n; (n = ::read(channel[0], chunk, sizeof chunk)) > 0;) {
        in.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any nonzero exit, including 5 for a failed mount, gives nullopt. Unlike in runAs, a failed
    // child does not produce an empty vector.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    std::vector<Result> results;
    for (std::size_t at = 0; at < in.size();) {
        const std::size_t end = in.find('\n', at);
        results.push_back({in[at] == '1', in.substr(at + 1, end - at - 1)});
        at = end + 1;
    }
    return results;
}

// An existing 12 MB file replaced by a 12 MB image on a 20 MB disk: there
// is no room for both, so the writer writes in place, as fopen does, and
// succeeds. Where the image does not fit even so (a 4 MB old file on a
// 10 MB disk), the write fails with fopen's error and the old file is left
// whole.
TEST_F(RawkilnKvt16Writer, NearlyFullDiskIsWrittenInPlaceWhereTheImageFits)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a small tmpfs needs a mount namespace: run as root";
    }
    const BigImage image = bigImage(2000, 3);  // 12 000 016 bytes
    const std::string wanted = image.bytes();
    struct SpaceCase {
        const char* name;
        int diskMegabytes;
        std::size_t oldBytes;
        bool fits;
    };
    // In the first case, a 12 000 016-byte old file leaves about 8 MB free on 20 MB: not room for
    // a second copy, yet the image fits in place. In the second case, a 10 MB disk can never hold
    // the 12 MB image.
    for (const SpaceCase& c : {SpaceCase{"old file as large", 20, 12000016, true},
                               SpaceCase{"disk smaller than the image", 10, 4000000, false}}) {
        SCOPED_TRACE(c.name);
        const fs::path disk = root / "disk";
        const std::string old(c.oldBytes, 'o');
        // Inside the child, result 0 is the writer's outcome and result 1 whether the file holds
        // what it should, with its size. Result 2 is whether it is the only name left, and result
        // 3 is what fopen gives from the same start.
        const std::optional<std::vector<Result>> results = onSmallDisk(disk, c.diskMegabytes, [&] {
            std::vector<Result> r;
            for (const char* name : {"plain.kvt16", "writer.kvt16"}) {
                fs::remove_all(disk / name);
            }
            makeFile(disk / "writer.kvt16", old, 0644, ::geteuid(), ::getegid());
            r.push_back(throughWriterBig(disk / "writer.kvt16", image));
            const std::string bytes = readBytes(disk / "writer.kvt16");
            r.push_back({bytes == (c.fits ? wanted : old), std::to_string(bytes.size())});
            r.push_back({namesIn(disk) == std::vector<std::string>{"writer.kvt16"}, ""});
            // The writer's file is removed before the plain one is made, so fopen starts with the
            // same free space.
            fs::remove(disk / "writer.kvt16");
            makeFile(disk / "plain.kvt16", old, 0644, ::geteuid(), ::getegid());
            std::FILE* file = std::fopen((disk / "plain.kvt16").c_str(), "wb");
            const bool plainOk = file != nullptr && std::fwrite(wanted.data(), 1, wanted.size(), file) == wanted.size();
            // errno is read right after fwrite, before fclose can change it.
            const int error = errno;
            const bool closed = file != nullptr && std::fclose(file) == 0;
            r.push_back({plainOk && closed, plainOk && closed ? "" : text(error)});
            return r;
        });
        if (!results) {
            GTEST_SKIP() << "no tmpfs could be mounted in a mount namespace here";
        }
        ASSERT_EQ(results->size(), 4u);
        // fopen is checked first: success when the image fits, ENOSPC when it does not.
        EXPECT_EQ((*results)[3], (Result{c.fits, c.fits ? "" : text(ENOSPC)})) << "the fixture is not the case";
        EXPECT_EQ((*results)[0], (*results)[3]);
        EXPECT_TRUE((*results)[1].ok) << "the file holds " << (*results)[1].error << " bytes";
        EXPECT_TRUE((*results)[2].ok) << "a temporary was left";
    }
}

}  // namespace
}  // namespace rawkiln::testing
