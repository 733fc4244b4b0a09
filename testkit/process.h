// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers shared by the rawkiln tests: capturing what a command wrote
// to its two streams, and building argument vectors.
#pragma once

#include "cli/dispatch.h"

#include <cstdio>
#include <string>
#include <vector>

namespace rawkiln::testing {

struct Captured {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readAll(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        text.append(chunk, n);
    }
    return text;
}

// Runs the rawkiln entry with `args` (the program name is added) against
// `engine`, with both streams captured.
inline Captured runCaptured(RawEngine& engine, const std::vector<std::string>& args)
{
    std::vector<std::string> words{"rawkiln"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Captured c;
    c.status = runRawkiln(static_cast<int>(words.size()), argv.data(), engine, Streams{out, err});
    std::fflush(out);
    std::fflush(err);
    c.out = readAll(out);
    c.err = readAll(err);
    std::fclose(out);
    std::fclose(err);
    return c;
}

inline std::string readFileBytes(const std::string& path)
{
    std::string bytes;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        bytes = readAll(f);
        std::fclose(f);
    }
    return bytes;
}

}  // namespace rawkiln::testing

#include <sys/wait.h>
#include <unistd.h>

namespace rawkiln::testing {

// Runs a program with `args` and captures its two streams and exit status.
inline Captured runProgram(const std::string& program, const std::vector<std::string>& args)
{
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Captured c;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(err), 2);
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    c.out = readAll(out);
    c.err = readAll(err);
    std::fclose(out);
    std::fclose(err);
    return c;
}

}  // namespace rawkiln::testing
