// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG library's message output, kept quiet for LibRaw's loaders.
//
// LibRaw's loaders for JPEG-compressed raw data (Kodak's DC120 files, lossy
// DNG) set up the library's error manager with jpeg_std_error, whose
// message output prints each warning ("Corrupt JPEG data: premature end of
// data segment") on standard error. The definition below stands in for the
// library's function for the LibRaw archive linked into rawkiln: it sets
// the manager up as the library does and, once the engine has asked for
// it, replaces the output by one that drops the message. A warning changes
// nothing else: the image decodes as it did, and a fatal error is still
// LibRaw's (its own error exit ends the load with an error code, and the
// decode with the all-black refusal).
#include "engine/libraw/jpeg_messages.h"

#include <atomic>
#include <cstdio>

#include <dlfcn.h>
#include <jpeglib.h>

namespace rawkiln {

namespace {

std::atomic<bool> silenced{false};

void dropMessage(j_common_ptr)
{
}

using StdError = jpeg_error_mgr* (*)(jpeg_error_mgr*);

StdError libraryStdError()
{
    static const StdError function = reinterpret_cast<StdError>(::dlsym(RTLD_NEXT, "jpeg_std_error"));
    return function;
}

}  // namespace

void silenceJpegWarnings()
{
    silenced.store(true, std::memory_order_relaxed);
}

}  // namespace rawkiln

extern "C" jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err)
{
    const rawkiln::StdError library = rawkiln::libraryStdError();
    if (library != nullptr) {
        library(err);
    }
    if (rawkiln::silenced.load(std::memory_order_relaxed)) {
        err->output_message = rawkiln::dropMessage;
    }
    return err;
}
