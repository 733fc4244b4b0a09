// SPDX-License-Identifier: GPL-3.0-or-later
// Camera constants: colour matrices and raw levels for cameras that the
// system's LibRaw does not know, read from RawTherapee's camconst.json.
//
// The file (a JSON file with comments) lists cameras by "make_model" (one
// "Make Model" string or an array of alternative spellings) with, where
// known, a "dcraw_matrix" (XYZ -> camera, nine integers scaled by 10000, the
// convention of LibRaw's own table) and "ranges" with the raw "white" and
// "black" levels (a number, a per-channel array, or a list of ISO-dependent
// entries).
//
// This file also holds the decision of whose colour data a development uses
// (LibRaw's or the camera constants'), as a pure function of what LibRaw
// identified, and the maths that turns a dcraw_matrix into LibRaw's
// camera -> sRGB matrix. Nothing here knows LibRaw's types: the adapter in
// engine/libraw/camera_colour.cpp gathers the identification and applies the result.
#pragma once

#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rawkiln {

// Where Debian's rawtherapee-data package installs the file.
inline constexpr const char* kCameraConstantsPath = "/usr/share/rawtherapee/camconst.json";

// One level per CFA colour in LibRaw's channel order: R, G, B, G2.
using ChannelLevels = std::array<int, 4>;

// A white or black level as the file gives it. Each entry applies to a set
// of ISO speeds (empty: to every ISO); the entry nearest the shot's ISO is
// taken, as the file's own notes say.
struct IsoLevels {
    std::vector<double> isos;  // empty: any ISO
    ChannelLevels levels{};    // a single number or three levels are spread out (G2 = G)
};
struct LevelTable {
    std::vector<IsoLevels> entries;  // empty: not given
};

struct CameraConstant {
    std::vector<std::string> names;  // "Make Model" spellings, as the file has them
    bool hasMatrix = false;
    std::array<int, 9> dcrawMatrix{};  // XYZ -> camera, x 10000, row-major
    LevelTable white;
    LevelTable black;
};

struct CameraConstants {
    std::vector<CameraConstant> cameras;
    // Lower-case "make model" -> index into cameras (first spelling wins).
    std::unordered_map<std::string, std::size_t> byName;
};

enum class ConstantsLoadStatus { Loaded, Missing, Unreadable, Malformed };

// Parses the text of a camera constants file (comments allowed). Entries
// that are not objects or have no usable make_model are skipped; a
// malformed dcraw_matrix or range is dropped from its entry. Returns false
// (and leaves `out` empty) when the text is not JSON or has no
// "camera_constants" array.
bool parseCameraConstants(const std::string& text, CameraConstants& out);

// Reads and parses the file at `path`.
ConstantsLoadStatus loadCameraConstants(const std::string& path, CameraConstants& out);

// The installed file (kCameraConstantsPath), read on the first call and
// kept for the rest of the run; nullptr when it is absent or unusable, and
// development then keeps LibRaw's colour.
const CameraConstants* systemCameraConstants();

// The file's entry whose spelling is exactly "make model" (ASCII case
// ignored, as the file's own notes say), or nullptr.
const CameraConstant* findCameraConstant(const CameraConstants& constants, const std::string& make,
                                         const std::string& model);

// The levels of the entry nearest `iso` (ties: the first in the file; iso
// <= 0 or unknown takes the first entry). False when the table is empty.
bool levelsAtIso(const LevelTable& table, double iso, ChannelLevels& out);

// LibRaw's camera list ("Make Model" strings) as a set of exact names.
// Entries like "Canon EOS 550D / Rebel T2i / Kiss X4" give each alternative
// (an alternative lacking the first model's leading word also gets it:
// "EOS Rebel T2i"); a trailing remark in parentheses is dropped as well as
// kept ("Sony ILCE-7M3 (A7 III)" gives both spellings); makes are mapped to
// the spelling LibRaw's identification uses ("PhaseOne" -> "Phase One").
struct LibRawCameraList {
    std::unordered_set<std::string> names;  // lower-case "make model"
};
LibRawCameraList makeLibRawCameraList(const std::vector<std::string>& entries);
bool libRawListContains(const LibRawCameraList& list, const std::string& make,
                        const std::string& model);

// Makes that LibRaw's identification and the camera constants spell
// differently (beyond letter case): the file's spelling for LibRaw's.
struct MakeSpelling {
    const char* libRaw;
    const char* constants;
};
const std::vector<MakeSpelling>& makeSpellings();

// The make spellings to try in the camera constants for a make as LibRaw
// normalises it: the make itself, then the file's other spellings from
// makeSpellings().
std::vector<std::string> cameraConstantsMakes(const std::string& libRawMake);

// What LibRaw identified about a file, gathered by the adapter.
struct CameraIdentification {
    std::string make, model;                      // LibRaw's normalised make and model
    std::string fileMake, fileModel;              // LibRaw's make and model before normalising
    bool inLibRawList = false;                    // exact make + model in LibRaw's camera list
    bool libRawHasMatrix = false;                 // LibRaw found a colour matrix for it
    bool dngEmbeddedMatrix = false;               // a DNG carrying its own ColorMatrix
    int colors = 3;                               // colours of the sensor (the file's matrix is 3 x 3)
};

enum class ColourSource { LibRaw, CameraConstants };

enum class ColourReason {
    DngEmbeddedMatrix,        // LibRaw: the DNG's own matrices
    LibRawExactMatch,         // LibRaw: the camera is in its list and it has a matrix
    ConstantsNotInLibRawList, // constants: LibRaw does not list the camera by its exact name
    ConstantsNoLibRawMatrix,  // constants: LibRaw has no matrix for it
    NoConstantsFile,          // LibRaw: the camera constants are not available
    UnknownToConstants,       // LibRaw: the constants have no matrix for the camera
    NotThreeColour,           // LibRaw: the sensor does not have three colours
};

struct CameraColourChoice {
    ColourSource source = ColourSource::LibRaw;
    ColourReason reason = ColourReason::NoConstantsFile;
    const CameraConstant* camera = nullptr;  // the constants' entry, when it was found
};

// Whose colour data the development uses. A DNG's embedded matrices always
// win; then an exact LibRaw match with a matrix; then the camera constants'
// matrix when they know the camera; otherwise LibRaw's choice stands.
CameraColourChoice chooseCameraColour(const CameraIdentification& id,
                                      const CameraConstants* constants);

// The camera-colour matrices LibRaw derives from an XYZ -> camera matrix:
// cam_rgb = cam_xyz * xyz_rgb (sRGB D65 primaries), each row scaled to sum
// to 1, daylight multipliers = 1 / row sums, camera -> sRGB = the
// pseudo-inverse of cam_rgb, transposed.
struct CameraMatrices {
    double camXyz[4][3]{};    // XYZ -> camera (row 3 unused for three colours)
    float rgbCam[3][4]{};     // camera -> linear sRGB
    float preMul[4]{};        // daylight multipliers
};
CameraMatrices matricesFromCamXyz(const double camXyz[4][3], int colors);
// The same from a file's dcraw_matrix (three colours).
CameraMatrices matricesFromDcrawMatrix(const std::array<int, 9>& dcrawMatrix);

}  // namespace rawkiln
