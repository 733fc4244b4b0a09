// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 of a byte string, as lowercase hex: the digest the decoder-version
// pin tests compare outputs by.
#pragma once

#include <string>
#include <string_view>

namespace testhelp {

std::string sha256Hex(std::string_view bytes);

}  // namespace testhelp
