// SPDX-License-Identifier: GPL-3.0-or-later
// rawkiln decode through the built binary under the limits a host may set
// and on JPEG raw data with flipped bytes: an address-space limit from too
// small to enough, a process limit that leaves no thread to start, a
// file-size limit, and Kodak DC120 files whose JPEG stream the flips make
// corrupt. Every run ends with status 0 and the normal bytes, or status 1
// and exactly one message line, never by a signal, and the old output file
// stays whole when the decode fails.
//
// The generated file carries what a camera's does: a body and a lens
// lensfun knows (without TCA, so lateral aberration is measured and
// corrected on the mosaic), lateral aberration to find, ISO 1600 noise
// (so noise reduction runs), lossless-JPEG tiles.
#include "hostile_support.h"
#include "testkit/synthetic_dng.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hostile {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uid_t kSpareUser = 54329;  // has no process of its own anywhere

struct Limits {
    rlim_t addressSpace = RLIM_INFINITY;
    rlim_t processes = RLIM_INFINITY;  // as kSpareUser when run as root
    rlim_t fileSize = RLIM_INFINITY;
};

struct Finished {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs the built rawkiln with `args` under `limits`, its streams captured
// in `folder`.
Finished runLimited(const std::vector<std::string>& args, const Limits& limits, const fs::path& folder)
{
    const std::string outPath = (folder / "stdout").string();
    const std::string errPath = (folder / "stderr").string();
    std::vector<std::string> words{RAWKILN_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // The sanitizer's leak check needs a thread of its own at exit, which a
    // process limit does not leave, and LibRaw's JPEG loaders leave the
    // JPEG library's memory behind when a stream is corrupt: the children
    // run without it (in place of the caller's sanitizer options, since
    // the first of two settings wins), still ending on any other report.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(120);
        }
        const auto limit = [](int resource, rlim_t value) {
            const rlimit l{value, value};
            return value == RLIM_INFINITY || ::setrlimit(resource, &l) == 0;
        };
        if (!limit(RLIMIT_FSIZE, limits.fileSize) || !limit(RLIMIT_NPROC, limits.processes)) {
            ::_exit(121);
        }
        if (limits.processes != RLIM_INFINITY && ::geteuid() == 0 &&
            (::setgid(kSpareUser) != 0 || ::setuid(kSpareUser) != 0)) {
            ::_exit(122);
        }
        // Last, so that nothing above runs short of memory.
        if (!limit(RLIMIT_AS, limits.addressSpace)) {
            ::_exit(123);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(124);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    Finished run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readText(outPath);
    run.err = readText(errPath);
    return run;
}

int newlines(const std::string& text)
{
    int n = 0;
    for (const char c : text) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

class RawkilnUnderLimits : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = scratchFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Open to the spare user of the process-limit runs.
        fs::permissions(folder, fs::perms::all);
        fs::create_directories(folder / "out");
        fs::permissions(folder / "out", fs::perms::all);
        output = (folder / "out" / "image.kvt16").string();
    }
    void TearDown() override { fs::remove_all(folder); }

    // The camera-like DNG (see the top of this file), written once.
    std::string cameraLikeDng()
    {
        synth::DngOptions o;
        o.width = 1600;
        o.height = 1066;
        o.make = "NIKON CORPORATION";
        o.model = "NIKON D750";
        o.lensMake = "Nikon";
        o.lensModel = "AF-S Nikkor 50mm f/1.8G";
        o.focalLength = 50;
        o.fNumber = 4;
        o.caRed = 1.0012;
        o.caBlue = 0.9988;
        o.iso = 1600;
        o.noiseSigma = 60.0;
        o.losslessJpeg = true;
        const std::string path = (folder / "camera.dng").string();
        EXPECT_TRUE(synth::writeDng(path, o));
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        return path;
    }

    void writeOld() { ASSERT_TRUE(writeBytes(output, Bytes(100, 'o'))); }

    // Only the output file in its folder, with these bytes.
    void expectOutputFolderHolds(const std::string& bytes)
    {
        std::vector<std::string> names;
        for (const fs::directory_entry& e : fs::directory_iterator(folder / "out")) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"image.kvt16"});
        EXPECT_TRUE(readText(output) == bytes) << readText(output).size() << " bytes";
    }

    // The file decoded without limits: its bytes.
    std::string reference(const std::string& input)
    {
        const Finished run = runLimited({"decode", input, output}, Limits{}, folder);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string bytes = readText(output);
        fs::remove(output);
        return bytes;
    }

    // A ladder of address-space limits (megabytes): each rung gives the
    // normal bytes, or status 1 with one message line and the old file.
    void climbLadder(const std::string& input, const std::vector<int>& rungs)
    {
        const std::string normal = reference(input);
        const std::string old(100, 'o');
        int failed = 0;
        std::string statuses;
        for (const int megabytes : rungs) {
            SCOPED_TRACE(std::to_string(megabytes) + " MB");
            writeOld();
            Limits limits;
            limits.addressSpace = rlim_t(megabytes) << 20;
            const Finished run = runLimited({"decode", input, output}, limits, folder);
            statuses += " " + std::to_string(megabytes) + " MB: " + std::to_string(run.status) + ";";
            ASSERT_TRUE(run.status == 0 || run.status == 1) << "status " << run.status << ": " << run.err;
            if (run.status == 0) {
                EXPECT_EQ(run.err, "");
                EXPECT_EQ(newlines(run.out), 1);
                expectOutputFolderHolds(normal);
            } else {
                ++failed;
                EXPECT_EQ(newlines(run.err), 1) << run.err;
                EXPECT_EQ(run.err.rfind("Not enough memory", 0), 0u) << run.err;
                EXPECT_EQ(run.out, "");
                expectOutputFolderHolds(old);
            }
        }
        std::cout << "[ limits ] " << fs::path(input).filename().string() << ", status by address-space limit:"
                  << statuses << "\n";
        EXPECT_GT(failed, 0) << "the ladder starts too high";
        EXPECT_LT(failed, int(rungs.size())) << "the ladder ends too low";
    }

    fs::path folder;
    std::string output;
};

TEST_F(RawkilnUnderLimits, AddressSpaceLadderGivesTheImageOrOneMessage)
{
    if (kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than any rung";
    }
    climbLadder(cameraLikeDng(), {40, 64, 96, 128, 192, 256});
    const std::string nikon = std::string(RAWKILN_CORPUS) + "/raw/hsexif_RAW_NIKON_D1.NEF";
    if (fs::exists(nikon)) {
        climbLadder(nikon, {40, 56, 75, 100});
    }
}

TEST_F(RawkilnUnderLimits, NoThreadToStartGivesTheSameBytes)
{
    const std::string input = cameraLikeDng();
    const std::string normal = reference(input);
    for (const rlim_t processes : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(processes) + " processes");
        Limits limits;
        limits.processes = processes;
        const Finished run = runLimited({"decode", input, output}, limits, folder);
        ASSERT_NE(run.status, 122) << "could not become the spare user";
        if (run.status == 124) {
            // A build under a private folder (mktemp -d makes it 0700) is
            // out of the unprivileged user's reach.
            GTEST_SKIP() << "the spare user cannot run " << RAWKILN_BINARY;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        expectOutputFolderHolds(normal);
        fs::remove(output);
    }
}

TEST_F(RawkilnUnderLimits, FileSizeLimitFailsTheWriteWithItsMessage)
{
    const std::string input = cameraLikeDng();
    writeOld();
    Limits limits;
    limits.fileSize = 1 << 20;
    const Finished run = runLimited({"decode", input, output}, limits, folder);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Failed to write " + output + ": File too large\n");
    EXPECT_EQ(run.out, "");
    expectOutputFolderHolds(std::string(100, 'o'));
}

// Kodak DC120 files with one byte inverted inside their JPEG stream: the
// JPEG library's warnings ("Corrupt JPEG data: ...") stay off standard
// error; the decode still succeeds, or fails with the one refusal it gave.
TEST_F(RawkilnUnderLimits, CorruptJpegStreamPrintsNothingOfTheLibrary)
{
    const std::string corpus = std::string(RAWKILN_CORPUS) + "/raw/";
    struct Flip {
        const char* file;
        std::size_t offset;
        bool decodes;
    };
    const Flip flips[] = {
        {"digicam_KodakDC120_P003911.KDC", 75386, false}, {"digicam_KodakDC120_P003911.KDC", 53077, true},
        {"digicam_KodakDC120_P003912.KDC", 21384, true},  {"digicam_KodakDC120_P003912.KDC", 22574, true},
        {"digicam_KodakDC120_P003912.KDC", 27148, true},
    };
    for (const Flip& f : flips) {
        SCOPED_TRACE(std::string(f.file) + " byte " + std::to_string(f.offset));
        const std::string original = readText(corpus + f.file);
        if (original.empty()) {
            GTEST_SKIP() << "corpus file " << f.file << " absent";
        }
        ASSERT_LT(f.offset, original.size());
        Bytes bytes(original.begin(), original.end());
        bytes[f.offset] ^= 0xff;
        const std::string input = (folder / "flipped.kdc").string();
        ASSERT_TRUE(writeBytes(input, bytes));
        const Finished run = runLimited({"decode", input, output}, Limits{}, folder);
        if (f.decodes) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(newlines(run.out), 1);
            EXPECT_TRUE(fs::exists(output));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "CIRAWFilter outputImage rendered all-black image\n");
            EXPECT_EQ(run.out, "");
        }
        fs::remove(output);
    }
}

}  // namespace
}  // namespace hostile
