// SPDX-License-Identifier: GPL-3.0-or-later
// no_thp: runs a command with transparent huge pages disabled for it (as on
// servers where the system setting is "never"), for the benchmark's rows
// that measure rawkiln without them.
//
//   no_thp <command> [arguments...]
#include <cstdio>

#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: no_thp <command> [arguments...]\n", stderr);
        return 2;
    }
    if (::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        std::perror("no_thp: prctl");
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::perror("no_thp: exec");
    return 127;
}
