// SPDX-License-Identifier: GPL-3.0-or-later
// Entry point of the propsift executable; the whole run is in propsift().
#include "propsift/propsift_command.h"

int main(int argc, char** argv)
{
    return propsift(argc, argv);
}
