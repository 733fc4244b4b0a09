// SPDX-License-Identifier: GPL-3.0-or-later
// Mapping LibRaw's unpacked data to our demosaic's input. See mosaic.h.
#include "engine/libraw/mosaic.h"

#include <algorithm>
#include <string>

#include <libraw/libraw.h>

namespace rawkiln {

// Runs its checks in order and returns the first failing reason as a static string. `m` is written
// only after the mosaic checks pass, and the white-balance check can still refuse after that, so
// the caller should use `m`, `matrix` and `flip` only on a null result.
const char* bayerMosaicFrom(LibRaw& raw, BayerMosaic& m, float matrix[3][3], int& flip)
{
    const libraw_data_t& d = raw.imgdata;
    const unsigned filters = d.idata.filters;
    if (d.rawdata.raw_image == nullptr) {
        return "not a single-channel mosaic";
    }
    if (d.idata.colors != 3 || filters < 1000) {
        return "not a three-colour 2x2 filter array";
    }
    if (d.sizes.pixel_aspect != 1.0 || raw.is_fuji_rotated()) {
        return "non-square or rotated sensor";
    }
    if (raw.get_internal_data_pointer()->internal_output_params.zero_is_bad) {
        return "zero samples mark bad pixels";
    }
    libraw_decoder_info_t decoder{};
    if (raw.get_decoder_info(&decoder) == LIBRAW_SUCCESS && decoder.decoder_name != nullptr) {
        const std::string name(decoder.decoder_name);
        if (name.find("phase_one") != std::string::npos || name.find("canon_600") != std::string::npos) {
            return "decoder with its own corrections";
        }
    }
    const auto fc = [filters](int row, int col) { return filterColour(filters, row, col); };
    // The filters word holds 8 rows of 2 columns at 2 bits each. The pattern is 2x2 only when each
    // row repeats row r&1, so row 5 is compared with row 1 and row 6 with row 0.
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 2; ++c) {
            if (fc(r, c) != fc(r & 1, c)) {
                return "filter pattern longer than 2x2";
            }
        }
    }
    const unsigned* cblack = d.color.cblack;
    // cblack[4] and cblack[5] give the rows and columns of the black pattern stored from
    // cblack[6]. A pattern no larger than 2x2 lines up with the filter array, so each of the four
    // positions takes a single black level.
    if (cblack[4] > 2 || cblack[5] > 2) {
        return "black pattern larger than 2x2";
    }
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const int colour = fc(r, c);
            // The second green (3) is folded into green (1) because the demosaic takes three
            // colours; the black level below still uses cblack[3] for it.
            m.cfa[r][c] = colour == 3 ? 1 : colour;
            float black = float(d.color.black + cblack[colour]);
            // Both sizes must be nonzero, which also keeps the modulos from dividing by zero. For
            // example, a 1x2 pattern reads cblack[6 + c] for both rows.
            if (cblack[4] > 0 && cblack[5] > 0) {
                black += float(cblack[6 + (r % cblack[4]) * cblack[5] + (c % cblack[5])]);
            }
            m.blackAt[r][c] = black;
        }
    }
    m.raw = d.rawdata.raw_image;
    m.rawWidth = d.sizes.raw_width;
    m.rawHeight = d.sizes.raw_height;
    // raw_pitch counts bytes and each sample is two bytes, so a pitch of 12000 gives a stride of
    // 6000 samples.
    m.rawStride = d.sizes.raw_pitch / 2;
    m.left = d.sizes.left_margin;
    m.top = d.sizes.top_margin;
    m.width = d.sizes.width;
    m.height = d.sizes.height;
    m.white = float(d.color.maximum);

    // As-shot white balance as LibRaw chooses it: already applied by the
    // camera, else the 8x8 white sums, else the camera's multipliers, else
    // daylight.
    float mul[4] = {d.color.pre_mul[0], d.color.pre_mul[1], d.color.pre_mul[2], d.color.pre_mul[3]};
    if (d.color.as_shot_wb_applied) {
        mul[0] = mul[1] = mul[2] = mul[3] = 1.0f;
    } else {
        // sum[0..3] add each colour's positive white values above its black, and sum[4..7] count
        // its positions. The multiplier is count over sum, the inverse of the mean: red averaging
        // 500 and green 1000 give 1/500 and 1/1000, so red is twice green.
        double sum[8] = {};
        for (int row = 0; row < 8; ++row) {
            for (int col = 0; col < 8; ++col) {
                const int c = fc(row, col);
                const double value = double(d.color.white[row][col]) - double(cblack[c]);
                if (value > 0) {
                    sum[c] += value;
                }
                sum[c + 4] += 1;
            }
        }
        if (sum[0] > 0 && sum[1] > 0 && sum[2] > 0 && sum[3] > 0) {
            for (int c = 0; c < 4; ++c) {
                mul[c] = float(sum[c + 4] / sum[c]);
            }
        } else if (d.color.cam_mul[0] > 0 && d.color.cam_mul[2] > 0) {
            for (int c = 0; c < 4; ++c) {
                mul[c] = d.color.cam_mul[c];
            }
        }
    }
    if (mul[1] == 0.0f) {
        mul[1] = 1.0f;
    }
    // A zero second-green multiplier counts as unset. Any other value must equal green's, since
    // the mosaic carries one green multiplier, so 1.0 against 1.02 is refused.
    if (mul[3] != 0.0f && mul[3] != mul[1]) {
        return "second green balanced apart";
    }
    for (int c = 0; c < 3; ++c) {
        m.wbMultiplier[c] = mul[c];
    }
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) {
            matrix[i][c] = d.color.rgb_cam[i][c];
        }
    }
    // Only the low three orientation bits are passed on.
    flip = d.sizes.flip & 7;
    return nullptr;
}

// Follows the same order as bayerMosaicFrom's white-balance choice and is true whenever that
// choice would not fall back to pre_mul. Clamping each value at 0 gives the same positive-sum test
// as skipping it there.
bool recordsWhiteBalance(const LibRaw& raw)
{
    const libraw_colordata_t& color = raw.imgdata.color;
    if (color.as_shot_wb_applied) {
        return true;
    }
    const unsigned filters = raw.imgdata.idata.filters;
    double sum[4] = {};
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
            const int c = filterColour(filters, row, col);
            const double value = double(color.white[row][col]) - double(color.cblack[c]);
            sum[c] += value > 0 ? value : 0;
        }
    }
    if (sum[0] > 0 && sum[1] > 0 && sum[2] > 0 && sum[3] > 0) {
        return true;
    }
    return color.cam_mul[0] > 0 && color.cam_mul[2] > 0;
}

CaMosaic caMosaicOf(const BayerMosaic& m)
{
    CaMosaic c;
    // A stride of 0 is read as rows packed at the raw width.
    c.stride = m.rawStride == 0 ? std::size_t(m.rawWidth) : m.rawStride;
    // Skips the top and left margins, so sample 0 is the first visible pixel.
    c.raw = m.raw + std::size_t(m.top) * c.stride + std::size_t(m.left);
    c.width = m.width;
    c.height = m.height;
    float minBlack = m.blackAt[0][0];
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 2; ++k) {
            c.cfa[r][k] = m.cfa[r][k];
            c.black[r][k] = m.blackAt[r][k];
            minBlack = std::min(minBlack, m.blackAt[r][k]);
        }
    }
    // Multipliers are scaled so the smallest is 1, then divided by white less the lowest black.
    // With multipliers 2, 1 and 1.5, white 16383 and lowest black 1023, green's gain is 1/15360
    // and red's 2/15360, so (16383 − 1023) × 1/15360 = 1.0.
    const float minMul = std::min({m.wbMultiplier[0], m.wbMultiplier[1], m.wbMultiplier[2]});
    for (int k = 0; k < 3; ++k) {
        c.gain[k] = m.wbMultiplier[k] / minMul / (m.white - minBlack);
    }
    return c;
}

void keepCameraRgb(LibRaw& raw, float matrix[3][4])
{
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 4; ++c) {
            matrix[i][c] = raw.imgdata.color.rgb_cam[i][c];
            // Builds the identity in the first three columns; column 3 is always 0 because i stops
            // at 2.
            const float one = i == c ? 1.0f : 0.0f;
            // Processing restores the colour data unpack() kept: set both.
            raw.imgdata.rawdata.color.rgb_cam[i][c] = one;
            raw.imgdata.color.rgb_cam[i][c] = one;
        }
    }
}

}  // namespace rawkiln
