// SPDX-License-Identifier: GPL-3.0-or-later
// Neither built tool may depend on the environment: OpenMP variables that
// the compiler's runtime would read (an invalid thread count, a request to
// print its settings, a malformed spin count) change no byte of standard
// output, standard error or the KVT16 file, nor the status, and one thread
// gives the same bytes as the default team.
#include "testkit/synthetic_dng.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    // -1 until a run sets it.
    int status = -1;
    std::string out;
    std::string err;
    std::string file;  // the KVT16 bytes, for a decode
};

// Rewinds first, so it reads from the start of a stream that has just been written.
std::string readAll(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        text.append(chunk, n);
    }
    return text;
}

std::string readFile(const std::string& path)
{
    std::string bytes;
    // A file that cannot be opened reads as empty, so a run that writes no file compares equal to
    // another that writes none.
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        bytes = readAll(f);
        std::fclose(f);
    }
    return bytes;
}

// Runs `program args` with exactly `environment` and nothing else.
Outcome runWith(const std::string& program, std::vector<std::string> args,
            std::vector<std::string> environment)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The temporary streams were opened before fork, so the child's redirected descriptors and the
    // parent's handles refer to the same files.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        // The program path also becomes argv[0].
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent reads the captured output only after the child has exited.
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome run;
    // A normal exit gives its code; a signal gives 128 plus its number.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readAll(out);
    run.err = readAll(err);
    std::fclose(out);
    std::fclose(err);
    return run;
}

class ToolEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One folder per process, shared by this fixture's tests.
        dir = fs::temp_directory_path() / ("tool-environment-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        synth::DngOptions options;
        options.width = 640;
        options.height = 480;
        options.noiseSigma = 40;
        options.iso = 1600;
        dng = (dir / "scene.dng").string();
        ASSERT_TRUE(synth::writeDng(dng, options));
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::string dng;
};

TEST_F(ToolEnvironment, OpenmpVariablesChangeNoOutputOfEitherTool)
{
    const std::string rawkiln = RAWKILN_BINARY;
    const std::string propsift = PROPSIFT_BINARY;
    // The two tool paths and the corpus folder come from build definitions.
    const std::string corpusRaw = std::string(TOOLS_CORPUS_DIR) + "/raw/digicam_KodakDC120_P003908.KDC";

    struct Command {
        std::string program;
        std::vector<std::string> args;
        bool decodes;
    };
    // Usage without arguments, probing, a decode with adjustments, a decode that fails for a
    // missing output folder, and propsift with and without a file.
    std::vector<Command> commands = {
        {rawkiln, {}, false},
        {rawkiln, {"probe", dng}, false},
        {rawkiln, {"decode", dng, "OUT", "--luma-nr", "0.6", "--sharpness", "0.5", "--local-tone", "0.4"}, true},
        {rawkiln, {"decode", dng, (dir / "missing/x.kvt16").string()}, false},
        {propsift, {}, false},
        {propsift, {dng}, false},
    };
    // A camera file that LibRaw develops itself, through its parallel loops.
    if (fs::exists(corpusRaw)) {
        commands.push_back({rawkiln, {"decode", corpusRaw, "OUT"}, true});
        commands.push_back({propsift, {corpusRaw}, false});
    }
    // Each set holds variables that are invalid or that would print settings or change the thread
    // count; an empty environment is the baseline each is compared against.
    const std::vector<std::vector<std::string>> environments = {
        {"OMP_NUM_THREADS=0"},
        {"OMP_DISPLAY_ENV=true"},
        {"GOMP_SPINCOUNT=x"},
        {"OMP_NUM_THREADS=0", "OMP_DISPLAY_ENV=verbose", "GOMP_SPINCOUNT=x",
         "OMP_WAIT_POLICY=sometimes", "GOMP_CPU_AFFINITY=nonsense", "OMP_PROC_BIND=true"},
        {"OMP_NUM_THREADS=1"},
    };
    // Numbers the output files so that no run overwrites or reads another's file.
    int index = 0;
    const auto runCommand = [&](const Command& command, const std::vector<std::string>& environment) {
        std::vector<std::string> args = command.args;
        const std::string output = (dir / ("out-" + std::to_string(index++) + ".kvt16")).string();
        for (std::string& a : args) {
            // "OUT" marks where the run's own output path goes.
            if (a == "OUT") {
                a = output;
            }
        }
        Outcome result = runWith(command.program, args, environment);
        if (command.decodes) {
            result.file = readFile(output);
        }
        return result;
    };
    for (const Command& command : commands) {
        // The baseline runs with an empty environment.
        const Outcome clean = runCommand(command, {});
        SCOPED_TRACE(command.program + " " + (command.args.empty() ? "" : command.args[0]));
        if (command.decodes) {
            // A decode baseline must succeed and produce more than the 16-byte header.
            ASSERT_EQ(clean.status, 0) << clean.err;
            ASSERT_GT(clean.file.size(), 16u);
        }
        for (const std::vector<std::string>& environment : environments) {
            SCOPED_TRACE(environment.front());
            const Outcome other = runCommand(command, environment);
            EXPECT_EQ(other.status, clean.status);
            EXPECT_EQ(other.out, clean.out);
            EXPECT_EQ(other.err, clean.err);
            // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing both files' bytes in
            // full.
            EXPECT_TRUE(other.file == clean.file) << "the KVT16 bytes differ";
        }
    }
}

}  // namespace
