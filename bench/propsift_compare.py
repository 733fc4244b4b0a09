#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Field-by-field comparison of propsift with ExifTool over a folder of images.

For every file of CORPUS/meta and CORPUS/raw this runs propsift and reads the
same tags with ExifTool (`exiftool -j -n -G1 -a`, one batch run), then counts
per summary field how often both agree, how often only one side has a value,
and lists every disagreement. The full image size of a camera RAW is checked
against LibRaw's identification (CORPUS/expected/FILE.raw-identify.txt,
"Output size", turned back for flips 5 and 6), other sizes against ExifTool's
ImageWidth/ImageHeight of CORPUS/expected/FILE.exiftool.json.

usage: propsift_compare.py PROPSIFT_BINARY CORPUS_DIR [--details]
"""
import json
import math
import os
import re
import subprocess
import sys

TAGS = {  # summary field -> ExifTool tag (group:name)
    "make": "IFD0:Make", "model": "IFD0:Model", "software": "IFD0:Software",
    "dateTime": "IFD0:ModifyDate", "iso": "ExifIFD:ISO", "fNumber": "ExifIFD:FNumber",
    "exposureTime": "ExifIFD:ExposureTime", "focalLength": "ExifIFD:FocalLength",
    "lensModel": "ExifIFD:LensModel", "dateTimeOriginal": "ExifIFD:DateTimeOriginal",
    "pixelW": "ExifIFD:ExifImageWidth", "pixelH": "ExifIFD:ExifImageHeight",
    "wb": "ExifIFD:WhiteBalance", "orientation": "IFD0:Orientation",
    "focalLength35mm": "ExifIFD:FocalLengthIn35mmFormat",
}
PROFILE_TAGS = ["FujiFilm:FilmMode", "FujiFilm:Saturation", "Panasonic:PhotoStyle",
                "Panasonic:FilmMode", "Canon:PictureStyle", "Nikon:PictureControlName",
                "Sony:CreativeStyle", "Olympus:PictureMode", "Pentax:ImageTone"]
NO_PROFILE = {"none", "n/a", "off", "unknown", ""}


def exposure_text(t):
    if t < 1:
        r = 1.0 / t if t != 0 else math.inf
        if not math.isfinite(r):
            return None
        return "1/%d" % math.floor(r + 0.5)
    return None  # long exposures are compared numerically


def agree(field, ours, theirs):
    if field in ("make", "model", "software", "dateTime", "lensModel", "dateTimeOriginal"):
        return ours == str(theirs)
    if field == "wb":
        try:
            return ours == ("Auto white balance" if int(theirs) == 0 else "Manual white balance")
        except (TypeError, ValueError):
            return False
    if field == "exposureTime":
        t = float(theirs)
        if ours.startswith("1/"):
            return ours == exposure_text(t)
        return abs(float(ours[:-1]) - t) <= 1e-6 * max(1.0, t)
    try:
        a = float(ours.replace(" mm", ""))
        b = float(str(theirs).split()[0])
    except ValueError:
        return False
    return abs(a - b) <= 1e-6 * max(1.0, abs(b))


def text_equal_but_form(ours, theirs):
    """With -j, ExifTool prints a text that looks like a number as a JSON
    number ("1.300" becomes 1.3); it also trims trailing spaces of text, as
    propsift now does."""
    if ours.rstrip() == str(theirs):
        return True
    try:
        return isinstance(theirs, (int, float)) and float(ours) == float(theirs)
    except ValueError:
        return False


def profile_agrees(ours, theirs):
    """ExifTool's label of any of the profile tags holds every word of ours
    ("Provia/Standard" against "F0/Standard (Provia)", "Vivid" against
    "Vivid; 2")."""
    words = re.findall(r"[a-z0-9.+&]+", ours.lower())
    for reading in theirs.split(" | "):
        label = reading.split("=", 1)[-1].lower()
        if words and all(w in re.findall(r"[a-z0-9.+&]+", label) for w in words):
            return True
    return False


def raw_size(expected, name):
    path = os.path.join(expected, name + ".raw-identify.txt")
    if not os.path.exists(path):
        return None
    text = open(path, errors="replace").read()
    size = re.search(r"Output size:\s*(\d+)\s*x\s*(\d+)", text)
    flip = re.search(r"Image flip:\s*(\d+)", text)
    if not size:
        return None
    w, h = size.group(1), size.group(2)
    if flip and int(flip.group(1)) in (5, 6):
        w, h = h, w
    return w, h


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, corpus = sys.argv[1], sys.argv[2]
    details = "--details" in sys.argv
    expected = os.path.join(corpus, "expected")
    files = []
    for folder in ("meta", "raw"):
        d = os.path.join(corpus, folder)
        files += sorted(os.path.join(d, f) for f in os.listdir(d))

    tool = subprocess.run(["exiftool", "-j", "-n", "-G1", "-a", "-q", "-q"] +
                          ["-" + t.split(":")[1] for t in list(TAGS.values()) + PROFILE_TAGS] + files,
                          capture_output=True, text=True)
    readings = {os.path.basename(r["SourceFile"]): r for r in json.loads(tool.stdout or "[]")}
    printed = subprocess.run(["exiftool", "-j", "-G1", "-a", "-q", "-q"] +
                             ["-" + t.split(":")[1] for t in PROFILE_TAGS] + files,
                             capture_output=True, text=True)
    labels = {os.path.basename(r["SourceFile"]): r for r in json.loads(printed.stdout or "[]")}

    fields = list(TAGS) + ["imgW", "imgH", "profile"]
    stats = {f: {"both": 0, "agree": 0, "spaces": 0, "onlyOurs": 0, "onlyTheirs": 0} for f in fields}
    notes = []
    failures = []
    for path in files:
        name = os.path.basename(path)
        run = subprocess.run([binary, path], capture_output=True)
        if run.returncode != 0:
            failures.append(name)
            ours = {}
        else:
            ours = json.loads(run.stdout)
        theirs = readings.get(name, {})
        exp = {}
        exp_path = os.path.join(expected, name + ".exiftool.json")
        if os.path.exists(exp_path):
            exp = json.load(open(exp_path))[0]
        reference = dict((f, theirs.get(t)) for f, t in TAGS.items())
        size = raw_size(expected, name) if "/raw/" in path else None
        reference["imgW"] = size[0] if size else exp.get("ImageWidth")
        reference["imgH"] = size[1] if size else exp.get("ImageHeight")
        prof = [(t, labels.get(name, {}).get(t)) for t in PROFILE_TAGS if labels.get(name, {}).get(t) is not None]
        prof = [(t, v) for t, v in prof if str(v).strip().lower() not in NO_PROFILE and
                not (t == "FujiFilm:Saturation" and not re.search(r"acros|b&w|sepia|mono", str(v), re.I))]
        reference["profile"] = " | ".join("%s=%s" % p for p in prof) if prof else None
        for f in fields:
            o, t = ours.get(f), reference.get(f)
            s = stats[f]
            if o is None and t is None:
                continue
            if o is None:
                s["onlyTheirs"] += 1
                notes.append((f, name, "missing", t))
            elif t is None:
                s["onlyOurs"] += 1
                notes.append((f, name, o, "missing"))
            else:
                s["both"] += 1
                ok = profile_agrees(o, t) if f == "profile" else agree(f, o, t)
                if ok:
                    s["agree"] += 1
                elif isinstance(o, str) and text_equal_but_form(o, t):
                    s["spaces"] += 1
                    if not details:
                        continue
                if not ok or (f == "profile" and details):
                    notes.append((f, name, o, t))
    print("files: %d, propsift status 1: %d %s" % (len(files), len(failures), failures))
    print("%-17s %6s %6s %8s %9s %12s" % ("field", "both", "agree", "formOnly", "onlyOurs", "onlyExifTool"))
    for f in fields:
        s = stats[f]
        print("%-17s %6d %6d %8d %9d %12d" % (f, s["both"], s["agree"], s["spaces"], s["onlyOurs"],
                                            s["onlyTheirs"]))
    both = sum(s["both"] for s in stats.values())
    agreed = sum(s["agree"] for s in stats.values())
    form = sum(s["spaces"] for s in stats.values())
    print("fields both give: %d, agree: %d (%.2f %%), agree but for ExifTool's JSON number form: %d"
          " (%.2f %% together)" % (both, agreed, 100.0 * agreed / max(1, both), form,
                                   100.0 * (agreed + form) / max(1, both)))
    if details:
        for f, name, o, t in notes:
            print("%s\t%s\tpropsift=%r\texiftool=%r" % (f, name, o, t))


if __name__ == "__main__":
    main()
