#!/usr/bin/env python3
"""Builds carve-bench.img: a raw 1 GiB image (no file system) holding ~335 whole files,
each starting on a 512-byte boundary and stored contiguously, among filler, and
carve-bench.manifest.tsv (offset, size, sha256, type, name, expect, ends, notes); ends tells whether the
documented end rules of the scanner can give the file back whole (see ends_by_rules).

  JPEG  160, made with Pillow: baseline, progressive, grey, 4:4:4 sampling, some with an
        EXIF block, some of those with an EXIF thumbnail (a whole JPEG inside the JPEG)
  BMP   50, written here: 24-bit, 8-bit with palette, 32-bit with a version 5 header
  ZIP   60, zipfile: deflate, stored, level 9, archive comment, streamed (data
        descriptors), folder entries
  OOXML 25 docx, 20 xlsx, 20 pptx: [Content_Types].xml first, some with a picture
Filler between files: random 60%, zeros 20%, text 20%; a quarter of the files follow the
previous one with no gap. Bytes after a file's end up to the next sector: random or zero.
Decoys (expect=none): truncated JPEGs, ZIPs without a central directory, BMP headers
that claim 2 GiB.

Needs Pillow for the JPEGs (Debian: python3-pil); when the running python lacks it,
the script starts again under /usr/bin/python3. Deterministic for a given --seed.
"""
import argparse
import io
import os
import random
import struct
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import GiB, KiB, MiB, blob, data_dir, log, sha256, text_blob, write_tsv  # noqa: E402

try:
    from PIL import Image, ImageDraw, ImageFilter
except ImportError:
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") \
            and not os.environ.get("CARVE_BENCH_REEXEC"):
        os.environ["CARVE_BENCH_REEXEC"] = "1"
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    sys.exit("Pillow is needed for the JPEGs: apt-get install python3-pil")

SECTOR = 512
ZDATE = (2024, 5, 17, 10, 30, 0)


# ------------------------------------------------------------------ JPEG
def picture(rng, w, h, mode):
    kind = rng.random()
    c1 = tuple(rng.randrange(256) for _ in range(3))
    c2 = tuple(rng.randrange(256) for _ in range(3))
    grad = Image.linear_gradient("L").resize((w, h)).rotate(rng.choice([0, 90, 180, 270]), expand=False)
    img = Image.composite(Image.new("RGB", (w, h), c1), Image.new("RGB", (w, h), c2), grad)
    d = ImageDraw.Draw(img)
    for _ in range(rng.randint(3, 40)):
        x0, y0 = rng.randrange(w), rng.randrange(h)
        x1, y1 = min(w - 1, x0 + rng.randint(4, w // 2 + 4)), min(h - 1, y0 + rng.randint(4, h // 2 + 4))
        fill = tuple(rng.randrange(256) for _ in range(3))
        (d.ellipse if rng.random() < 0.5 else d.rectangle)((x0, y0, x1, y1), fill=fill)
    if kind < 0.6:   # photo-like grain makes the files bigger and less regular
        noise = Image.effect_noise((w, h), rng.uniform(10, 60)).convert("RGB")
        img = Image.blend(img, noise, rng.uniform(0.1, 0.4))
    elif kind < 0.8:
        img = img.filter(ImageFilter.GaussianBlur(rng.uniform(0.5, 3)))
    return img.convert(mode)


def exif_block(thumb):
    """An EXIF APP1 body: IFD0 with Make and Orientation; with `thumb`, IFD1 pointing at it."""
    make = b"TavrinBench\0"
    n0 = 2
    ifd0 = 8
    ifd1 = ifd0 + 2 + n0 * 12 + 4
    make_off = ifd1 + (2 + 3 * 12 + 4 if thumb else 0)
    thumb_off = make_off + len(make)
    t = bytearray(b"II*\0" + struct.pack("<I", ifd0))
    t += struct.pack("<H", n0)
    t += struct.pack("<HHII", 0x010F, 2, len(make), make_off)
    t += struct.pack("<HHIHH", 0x0112, 3, 1, 1, 0)
    t += struct.pack("<I", ifd1 if thumb else 0)
    if thumb:
        t += struct.pack("<H", 3)
        t += struct.pack("<HHIHH", 0x0103, 3, 1, 6, 0)
        t += struct.pack("<HHII", 0x0201, 4, 1, thumb_off)
        t += struct.pack("<HHII", 0x0202, 4, 1, len(thumb))
        t += struct.pack("<I", 0)
    t += make
    if thumb:
        t += thumb
    return b"Exif\0\0" + bytes(t)


def make_jpeg(rng):
    w = rng.choice([160, 320, 640, 800, 1024, 1280, 1600, 2048])
    h = max(16, w * rng.choice([3, 2, 9, 4]) // rng.choice([4, 3, 16, 3]))
    h = min(h, 2048)
    r = rng.random()
    variant = "baseline"
    opts = {"quality": rng.randint(60, 95)}
    mode = "RGB"
    if r < 0.2:
        variant, opts["progressive"] = "progressive", True
    elif r < 0.3:
        variant, mode = "grey", "L"
    elif r < 0.45:
        variant, opts["subsampling"] = "444", 0
    img = picture(rng, w, h, mode)
    notes = [variant]
    if rng.random() < 0.45:
        thumb = None
        if rng.random() < 0.6:
            tb = io.BytesIO()
            img.convert("RGB").resize((160, 120)).save(tb, "JPEG", quality=70)
            thumb = tb.getvalue()
            notes.append("exif-thumbnail")
        else:
            notes.append("exif")
        opts["exif"] = exif_block(thumb)
    b = io.BytesIO()
    img.save(b, "JPEG", **opts)
    return b.getvalue(), ",".join(notes)


# ------------------------------------------------------------------ BMP
def make_bmp(rng, key, seed):
    w, h = rng.randint(16, 1400), rng.randint(16, 1100)
    r = rng.random()
    if r < 0.65:
        bpp, hdr, variant = 24, 40, "24-bit"
    elif r < 0.85:
        bpp, hdr, variant = 8, 40, "8-bit-palette"
    else:
        bpp, hdr, variant = 32, 124, "v5-32-bit"
    stride = (w * bpp // 8 + 3) & ~3
    palette = b""
    if bpp == 8:
        palette = b"".join(bytes((k, 255 - k, (k * 7) & 255, 0)) for k in range(256))
    # a ramp with some random rows: not all zero, not all noise
    row0 = bytes((x * 3 + k) & 255 for k in range(3) for x in range(stride))[:stride]
    rows = []
    for y in range(h):
        rows.append(blob(seed, f"bmp/{key}/{y}", stride) if y % 7 == 0 else row0[y % 5:] + row0[:y % 5])
    pixels = b"".join(rows)
    off = 14 + hdr + len(palette)
    size = off + len(pixels)
    fh = b"BM" + struct.pack("<IHHI", size, 0, 0, off)
    if hdr == 40:
        ih = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, 0, len(pixels), 2835, 2835, 256 if bpp == 8 else 0, 0)
    else:
        ih = struct.pack("<IiiHHIIiiII", 124, w, h, 1, 32, 3, len(pixels), 2835, 2835, 0, 0)
        ih += struct.pack("<IIII", 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)  # masks
        ih += b"BGRs" + bytes(36) + bytes(12)                                        # colour space
        ih += struct.pack("<IIII", 4, 0, 0, 0)                                       # intent, profile
    assert len(ih) == hdr
    return fh + ih + palette + pixels, variant


# ------------------------------------------------------------------ ZIP / OOXML
class Unseekable(io.RawIOBase):
    """Makes zipfile stream its output: sizes go into data descriptors after each member."""

    def __init__(self):
        self.buf = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.buf += b
        return len(b)


def zinfo(name, method):
    zi = zipfile.ZipInfo(name, ZDATE)
    zi.compress_type = method
    zi.external_attr = 0o644 << 16
    return zi


def make_zip(rng, key, seed):
    r = rng.random()
    variant = "deflate"
    method, level = zipfile.ZIP_DEFLATED, None
    if r < 0.2:
        variant, method = "stored", zipfile.ZIP_STORED
    elif r < 0.4:
        variant, level = "deflate-9", 9
    streamed = rng.random() < 0.2
    sink = Unseekable() if streamed else io.BytesIO()
    notes = [variant] + (["streamed"] if streamed else [])
    with zipfile.ZipFile(sink, "w", compression=method, compresslevel=level) as z:
        if rng.random() < 0.15:
            z.writestr(zinfo("docs/", zipfile.ZIP_STORED), b"")
            notes.append("with-dirs")
        for m in range(rng.randint(1, 12)):
            size = rng.choice([rng.randint(0, 2 * KiB), rng.randint(2 * KiB, 300 * KiB)])
            data = text_blob(seed, f"zip/{key}/{m}", size) if rng.random() < 0.6 else blob(seed, f"zip/{key}/{m}", size)
            name = f"docs/part{m:02d}.{'txt' if rng.random() < 0.6 else 'bin'}"
            if streamed:
                with z.open(zinfo(name, method), "w") as fh:
                    fh.write(data)
            else:
                z.writestr(zinfo(name, method), data)
        if rng.random() < 0.25:
            z.comment = f"archive {key} for the carving bench".encode()
            notes.append("comment")
    out = bytes(sink.buf) if streamed else sink.getvalue()
    return out, ",".join(notes)


CT = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
      '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/><Default Extension="jpeg" ContentType="image/jpeg"/>'
      '<Override PartName="/{main}" ContentType="{ctype}"/></Types>')
MAIN = {
    "docx": ("word/document.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
             "word/media/image1.jpeg"),
    "xlsx": ("xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
             "xl/media/image1.jpeg"),
    "pptx": ("ppt/presentation.xml", "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
             "ppt/media/image1.jpeg"),
}


def make_ooxml(rng, kind, key, seed):
    main, ctype, media = MAIN[kind]
    b = io.BytesIO()
    notes = [kind]
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zinfo("[Content_Types].xml", zipfile.ZIP_DEFLATED), CT.replace("{main}", main).replace("{ctype}", ctype))
        z.writestr(zinfo("_rels/.rels", zipfile.ZIP_DEFLATED),
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.'
                   'openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.'
                   f'openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="{main}"/></Relationships>')
        body = text_blob(seed, f"ooxml/{key}", rng.randint(500, 60 * KiB)).decode()
        z.writestr(zinfo(main, zipfile.ZIP_DEFLATED), f'<?xml version="1.0"?><doc><t>{body}</t></doc>')
        z.writestr(zinfo("docProps/core.xml", zipfile.ZIP_DEFLATED),
                   f'<?xml version="1.0"?><coreProperties><title>{kind} {key}</title></coreProperties>')
        if rng.random() < 0.35:
            pic, _ = make_jpeg(random.Random(f"{seed}/ooxml-pic/{key}"))
            z.writestr(zinfo(media, zipfile.ZIP_STORED), pic)
            notes.append("media")
    return b.getvalue(), ",".join(notes)


# ------------------------------------------------------------------ end rules
def starts_here(sec):
    """The scanner's start tests (JPEG, ZIP, BMP, TIFF) on a sector's first bytes."""
    if sec[:4] == b"\xff\xd8\xff\xdb" or (sec[:4] == b"\xff\xd8\xff\xe0" and sec[6:10] == b"JFIF") or \
            (sec[:4] == b"\xff\xd8\xff\xe1" and sec[6:10] == b"Exif"):
        return "jpg"
    if sec[:4] == b"PK\x03\x04":
        return "zip"
    if sec[:2] == b"BM" and len(sec) >= 18:
        size, res, off, dib = struct.unpack_from("<IIII", sec, 2)
        if res == 0 and dib in (12, 40, 52, 56, 64, 108, 124) and off < size:
            return "bmp"
    if sec[:4] in (b"II*\0", b"MM\0*"):
        return "tiff"
    return None


def jpeg_sector_ends(sec):
    t = sec.rstrip(b"\0")
    return len(t) >= 3 and t[-2:] == b"\xff\xd9"


def ends_by_rules(typ, data, slack):
    """Whether a carver that follows the documented end rules can give back exactly
    `data`: no start signature inside it at a sector start, a streamed ZIP has no
    sizes in its local headers, and a JPEG ends in the first sector (from its start of
    scan on) whose last non-zero byte is the D9 of FF D9."""
    for k in range(SECTOR, len(data), SECTOR):
        what = starts_here(data[k:k + 16])
        if what:
            return f"no ({what} signature at sector {k // SECTOR})"
    if typ in ("zip", "docx", "xlsx", "pptx") and struct.unpack_from("<H", data, 6)[0] & 8:
        return "no (sizes in data descriptors)"
    if typ == "jpg":
        sos = data.find(b"\xff\xda")
        whole = data + slack
        for k in range(sos // SECTOR * SECTOR, len(whole), SECTOR):
            if jpeg_sector_ends(whole[k:k + SECTOR]):
                return "yes" if k + SECTOR >= len(data) and whole[len(data):k + SECTOR].strip(b"\0") == b"" \
                    else "no (ends early)"
        return "no (slack after FF D9)"
    return "yes"


# ------------------------------------------------------------------ layout
def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=23)
    ap.add_argument("--size", type=int, default=1 * GiB)
    ap.add_argument("--scale", type=float, default=1.0, help="multiply the number of files")
    ap.add_argument("--out", default=os.path.join(data_dir(), "carve-bench.img"))
    a = ap.parse_args()
    rng = random.Random(a.seed)
    t0 = time.time()
    n = lambda k: max(1, int(k * a.scale))  # noqa: E731

    items = []   # (type, bytes, notes, expect)
    log("making files")
    for k in range(n(160)):
        d, notes = make_jpeg(rng)
        items.append(("jpg", d, notes, "exact"))
    for k in range(n(50)):
        d, notes = make_bmp(rng, k, a.seed)
        items.append(("bmp", d, notes, "exact"))
    for k in range(n(60)):
        d, notes = make_zip(rng, k, a.seed)
        items.append(("zip", d, notes, "exact"))
    for kind, cnt in (("docx", 25), ("xlsx", 20), ("pptx", 20)):
        for k in range(n(cnt)):
            d, notes = make_ooxml(rng, kind, f"{kind}{k}", a.seed)
            items.append((kind, d, notes, "exact"))
    for k in range(n(4)):
        d, _ = make_jpeg(rng)
        items.append(("jpg", d[:len(d) // 2], "decoy,truncated", "none"))
    for k in range(n(3)):
        d, _ = make_zip(rng, f"decoy{k}", a.seed)
        cut = d.find(b"PK\x01\x02")
        items.append(("zip", d[:cut if cut > 0 else len(d) // 2], "decoy,no-central-directory", "none"))
    for k in range(n(3)):
        d, _ = make_bmp(rng, f"decoy{k}", a.seed)
        d = d[:2] + struct.pack("<I", 0x80000000) + d[6:]
        items.append(("bmp", d[:64 * KiB], "decoy,size-2GiB", "none"))
    rng.shuffle(items)

    used = sum((len(d) + SECTOR - 1) // SECTOR * SECTOR for _, d, _, _ in items)
    if used > a.size * 0.9:
        sys.exit(f"files take {used} bytes, too many for a {a.size}-byte image")
    spare = (a.size - used) // SECTOR
    gap_items = [i for i in range(len(items)) if rng.random() >= 0.25]
    cuts = sorted(rng.randrange(spare) for _ in gap_items)
    gaps = [0] * len(items)
    prev = 0
    for i, c in zip(gap_items, cuts):
        gaps[i], prev = c - prev, c

    text_pool = text_blob(a.seed, "filler", MiB)

    def filler(fh, nbytes, key):
        kind = rng.random()
        while nbytes > 0:
            step = min(nbytes, 8 * MiB)
            if kind < 0.6:
                fh.write(blob(a.seed, f"fill/{key}/{fh.tell()}", step))
            elif kind < 0.8:
                fh.write(bytes(step))
            else:
                o = rng.randrange(len(text_pool) - 1)
                chunk = (text_pool[o:] + text_pool) * (step // len(text_pool) + 1)
                fh.write(chunk[:step])
            nbytes -= step

    log("writing the image")
    img = a.out
    base = img[:-4] if img.endswith(".img") else img
    os.makedirs(os.path.dirname(os.path.abspath(img)), exist_ok=True)
    rows = []
    with open(img + ".part", "wb") as fh:
        for k, (typ, d, notes, expect) in enumerate(items):
            filler(fh, gaps[k] * SECTOR, k)
            off = fh.tell()
            assert off % SECTOR == 0
            fh.write(d)
            slack = -len(d) % SECTOR
            slack_random = rng.random() < 0.5
            slack_bytes = blob(a.seed, f"slack/{k}", slack) if slack_random else bytes(slack)
            fh.write(slack_bytes)
            gap = "none" if gaps[k] == 0 else f"{gaps[k]} sectors"
            ends = ends_by_rules(typ, d, slack_bytes) if expect == "exact" else "-"
            rows.append((off, len(d), sha256(d), typ, f"{typ}{k:03d}", expect, ends,
                         f"{notes},gap {gap},slack {'random' if slack_random and slack else 'zero'}"))
        filler(fh, a.size - fh.tell(), "end")
        assert fh.tell() == a.size
    with open(img + ".part", "rb") as fh:      # read every file back from the image
        for off, size, h, *_ in rows:
            fh.seek(off)
            if sha256(fh.read(size)) != h:
                sys.exit(f"file at {off} reads back wrong")
    os.rename(img + ".part", img)
    write_tsv(base + ".manifest.tsv", ["offset", "size", "sha256", "type", "name", "expect", "ends", "notes"], rows)
    real = [r for r in rows if r[5] == "exact"]
    log(f"{img}: {len(real)} files ({sum(r[1] for r in real) / 1e6:.0f} MB, "
        f"{sum(r[6] == 'yes' for r in real)} complete by the end rules) and {len(rows) - len(real)} decoys; "
        f"{time.time() - t0:.0f} s")


if __name__ == "__main__":
    main()
