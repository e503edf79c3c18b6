#!/usr/bin/python3
"""Draws the user interface's pictures with ImageMagick's convert.

    python3 tools/make_pictures.py

Writes content/img/devices/<model>.png for every product of the foundation's product table, the
generic vlmdevice.png and ImagePendingPlaceholder.png, and the interface images under content/img.
All pictures share one palette and one light, flat style; each product kind has its own drawing
and each model line its own accent colour. Run it again after the product table changes (then
tools/make_uidata.py, which lists the pictures) and commit the results.
"""
import math
import os
import subprocess
import sys
import tempfile

import products

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
IMG = os.path.join(ROOT, "content", "img")
DEVICES = os.path.join(IMG, "devices")
FONT = os.path.join(ROOT, "content", "fonts", "OpenSans-Regular.ttf")

BODY = "#3b4149"      # graphite: housings and headbands
SHADE = "#59616b"     # lighter graphite: second plane
CUSHION = "#23272d"   # ear cushions and cables
METAL = "#b9c0c8"     # connectors and grilles
LIGHT = "#e9edf1"     # light plastic
PRIMARY = "#1d6fb8"   # the interface's own blue
ACCENTS = {
    "Corvin": "#1d6fb8", "Halden": "#2a8c82", "Tamsa": "#7a5ab5", "Tarnok": "#d0682a",
    "Jx9": "#c23b4e", "Lumo": "#e0a526", "Sefra": "#3aa0d8", "Arvel": "#5c8a2f", "Pell": "#b8478a",
    "Linkra": "#1d6fb8", "Stavo": "#2a8c82", "Vela": "#d0682a", "Dovo": "#7a5ab5", "Fenn": "#c23b4e",
    "Quill": "#5c8a2f",
}

SIZE = 240      # delivered size of a product picture


def convert(args, out):
    subprocess.run(["convert"] + args + [out], check=True)


def canvas(width, height, background="none"):
    return ["-size", "%dx%d" % (width, height), "xc:" + background]


def draw(fill, stroke, width, *primitives):
    args = ["-fill", fill, "-stroke", stroke, "-strokewidth", str(width)]
    for p in primitives:
        args += ["-draw", "stroke-linecap round stroke-linejoin round " + p]
    return args


# convert closes every stroked path; open lines are drawn as polylines sampled from the curve.

def curve(x0, y0, x1, y1, x2, y2, x3, y3, steps=24):
    """A cubic Bezier curve as an open polyline."""
    pts = []
    for i in range(steps + 1):
        t = i / float(steps)
        u = 1 - t
        pts.append((u ** 3 * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t ** 3 * x3,
                    u ** 3 * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t ** 3 * y3))
    return "polyline " + " ".join("%.1f,%.1f" % p for p in pts)


def arc(cx, cy, rx, ry, start, end, steps=36):
    """An elliptical arc (degrees, clockwise on screen, 0 = right) as an open polyline."""
    pts = []
    for i in range(steps + 1):
        a = math.radians(start + (end - start) * i / float(steps))
        pts.append((cx + rx * math.cos(a), cy + ry * math.sin(a)))
    return "polyline " + " ".join("%.1f,%.1f" % p for p in pts)


def finish(width, height, background="none"):
    return ["-resize", "%dx%d" % (width, height), "-background", background, "-gravity", "center",
            "-extent", "%dx%d" % (width, height), "-strip"]


# --- product drawings (480 x 480 units) ----------------------------------------------------------

def headband(accent, stereo, boom, anc=False):
    d = []
    d += draw("none", BODY, 26, arc(240, 250, 150, 170, 195, 345))
    d += draw(CUSHION, "none", 0, "roundrectangle 62,230 118,350 24,24")
    d += draw(BODY, "none", 0, "roundrectangle 86,215 132,365 20,20")
    d += draw(accent, "none", 0, "roundrectangle 96,250 122,330 10,10")
    if stereo:
        d += draw(CUSHION, "none", 0, "roundrectangle 362,230 418,350 24,24")
        d += draw(BODY, "none", 0, "roundrectangle 348,215 394,365 20,20")
        d += draw(accent, "none", 0, "roundrectangle 358,250 384,330 10,10")
    else:
        d += draw(SHADE, "none", 0, "roundrectangle 352,250 392,330 16,16")
    if boom:
        d += draw("none", BODY, 12, curve(112, 340, 130, 410, 190, 425, 250, 415))
        d += draw(CUSHION, "none", 0, "ellipse 262,413 20,14 0,360")
    if anc:
        d += draw("none", accent, 6, "circle 240,120 240,104")
    return d


def usb_headset(p, accent):
    d = headband(accent, p.stereo, True, p.anc)
    d += draw("none", CUSHION, 8, curve(96, 362, 92, 420, 110, 450, 150, 458))
    d += draw(METAL, "none", 0, "roundrectangle 148,447 192,469 4,4")
    return d


def mono_bluetooth(p, accent):
    d = []
    d += draw("none", SHADE, 14, arc(210, 170, 70, 80, 150, 390))
    d += draw(BODY, "none", 0, "roundrectangle 170,150 290,330 50,50")
    d += draw(accent, "none", 0, "roundrectangle 195,180 265,300 30,30")
    d += draw(CUSHION, "none", 0, "circle 230,240 230,268")
    d += draw("none", BODY, 14, curve(270, 300, 320, 360, 360, 380, 410, 385))
    d += draw(CUSHION, "none", 0, "ellipse 418,385 16,12 0,360")
    return d


def earbuds(p, accent):
    d = []
    d += draw(LIGHT, SHADE, 4, "roundrectangle 110,280 370,420 60,60")
    d += draw("none", SHADE, 3, "line 112,330 368,330")
    d += draw(accent, "none", 0, "circle 240,375 240,367")
    for cx in (175, 305):
        d += draw(BODY, "none", 0, "ellipse %d,170 46,54 0,360" % cx)
        d += draw(CUSHION, "none", 0, "ellipse %d,150 22,24 0,360" % (cx - 14 if cx < 240 else cx + 14))
        d += draw(accent, "none", 0, "roundrectangle %d,200 %d,262 12,12" % (cx - 14, cx + 14))
    return d


def bluetooth_headset(p, accent):
    if p.series == "Lumo":
        return earbuds(p, accent)
    if p.stereo:
        return headband(accent, True, p.series != "Pell", p.anc)
    return mono_bluetooth(p, accent)


def dect_base(p, accent):
    d = []
    d += draw(BODY, "none", 0, "polygon 90,430 390,430 360,300 120,300")
    d += draw(SHADE, "none", 0, "roundrectangle 140,320 340,350 8,8")
    d += draw(accent, "none", 0, "circle 240,395 240,385")
    d += draw("none", BODY, 16, arc(240, 230, 110, 120, 200, 340))
    d += draw(CUSHION, "none", 0, "roundrectangle 112,205 150,290 16,16")
    d += draw(accent, "none", 0, "roundrectangle 120,225 142,270 8,8")
    d += draw(SHADE, "none", 0, "roundrectangle 332,215 362,280 12,12")
    d += draw("none", BODY, 10, curve(135, 285, 150, 320, 210, 330, 250, 318))
    return d


def bluetooth_adapter(p, accent):
    usbc = "-C" in p.name
    d = []
    d += draw(BODY, "none", 0, "roundrectangle 140,190 340,290 36,36")
    d += draw(accent, "none", 0, "roundrectangle 160,230 300,250 8,8")
    d += draw(LIGHT, "none", 0, "circle 318,240 318,230")
    if usbc:
        d += draw(METAL, "none", 0, "roundrectangle 340,214 392,266 14,14")
    else:
        d += draw(METAL, "none", 0, "rectangle 340,205 410,275")
        d += draw(SHADE, "none", 0, "rectangle 360,222 376,236", "rectangle 360,244 376,258")
    return d


def bluetooth_base(p, accent):
    d = []
    if "Dock" in p.name:
        d += draw(BODY, "none", 0, "roundrectangle 100,330 380,400 30,30")
        d += draw(accent, "none", 0, "roundrectangle 200,350 280,362 6,6")
        d += draw(LIGHT, "none", 0, "circle 240,380 240,374")
        d += draw(SHADE, "none", 0, "roundrectangle 190,130 290,330 40,40")
        d += draw(CUSHION, "none", 0, "ellipse 240,200 30,36 0,360")
        return d
    d += draw(BODY, "none", 0, "roundrectangle 110,360 370,420 24,24")
    d += draw(BODY, "none", 0, "rectangle 225,180 255,365")
    d += draw(SHADE, "none", 0, "roundrectangle 180,150 300,200 20,20")
    d += draw(accent, "none", 0, "circle 240,390 240,380")
    d += draw("none", BODY, 14, arc(240, 150, 95, 90, 200, 340))
    d += draw(CUSHION, "none", 0, "roundrectangle 130,135 164,210 14,14")
    d += draw(CUSHION, "none", 0, "roundrectangle 316,135 350,210 14,14")
    return d


def speakerphone(p, accent):
    d = []
    d += draw(SHADE, "none", 0, "ellipse 240,262 180,92 0,360")
    d += draw(BODY, "none", 0, "ellipse 240,240 180,92 0,360")
    d += draw("none", accent, 10, "ellipse 240,240 150,72 0,360")
    dots = ["circle %d,%d %d,%d" % (x, y, x + 4, y) for x in range(170, 320, 22) for y in range(215, 270, 18)
            if ((x - 240) / 120.0) ** 2 + ((y - 240) / 50.0) ** 2 < 1]
    d += draw(METAL, "none", 0, *dots)
    d += draw("none", CUSHION, 8, curve(240, 332, 240, 380, 300, 400, 360, 420))
    return d


def box(p, accent, jacks, knob=False):
    d = []
    d += draw(SHADE, "none", 0, "roundrectangle 100,200 380,340 22,22")
    d += draw(BODY, "none", 0, "roundrectangle 100,180 380,320 22,22")
    d += draw(accent, "none", 0, "roundrectangle 120,200 200,214 6,6")
    for i in range(jacks):
        x = 150 + i * 60
        d += draw(METAL, "none", 0, "circle %d,270 %d,254" % (x, x))
        d += draw(CUSHION, "none", 0, "circle %d,270 %d,262" % (x, x))
    if knob:
        d += draw(METAL, CUSHION, 4, "circle 320,250 320,214")
        d += draw("none", accent, 6, "line 320,250 320,222")
    return d


def audio_processor(p, accent):
    return box(p, accent, 4)


def recording_adapter(p, accent):
    d = box(p, accent, 2)
    d += draw("none", CUSHION, 8, curve(150, 286, 150, 380, 90, 400, 60, 430),
              curve(210, 286, 210, 390, 300, 410, 420, 430))
    return d


def amplifier(p, accent):
    d = box(p, accent, 2, knob=True)
    d += draw("none", CUSHION, 8, curve(150, 286, 160, 380, 220, 420, 300, 440))
    return d


DRAWINGS = {
    "UsbHeadset": usb_headset, "BluetoothHeadset": bluetooth_headset, "DectBase": dect_base,
    "BluetoothAdapter": bluetooth_adapter, "BluetoothBase": bluetooth_base, "Speakerphone": speakerphone,
    "AudioProcessor": audio_processor, "RecordingAdapter": recording_adapter, "Amplifier": amplifier,
}


def product_picture(primitives, out):
    """Drawn at twice the delivered size and scaled down, for smooth edges."""
    convert(canvas(2 * SIZE, 2 * SIZE) + primitives + ["-resize", "%dx%d" % (SIZE, SIZE), "-strip"], out)


def generic_device(out):
    """The fallback for a model without a picture: a neutral headset."""
    product_picture(headband("#8a939d", True, True), out)


def pending_placeholder(out):
    """Shown while a picture is not known yet: a soft frame with three dots."""
    d = draw(LIGHT, "#c9d0d7", 6, "roundrectangle 60,100 420,380 40,40")
    d += draw("#9aa3ad", "none", 0, "circle 170,240 170,222", "circle 240,240 240,222", "circle 310,240 310,222")
    product_picture(d, out)


# --- interface images ----------------------------------------------------------------------------

def connect_png(out):
    """Prompt to connect a device: a computer, a cable and a headset."""
    d = draw(BODY, "none", 0, "roundrectangle 40,60 300,240 14,14")
    d += draw(LIGHT, "none", 0, "rectangle 58,78 282,222")
    d += draw(PRIMARY, "none", 0, "rectangle 58,78 282,96")
    d += draw(BODY, "none", 0, "rectangle 150,240 190,290", "roundrectangle 100,288 240,304 8,8")
    d += draw("none", "#9aa3ad", 8, curve(300, 200, 360, 210, 360, 300, 420, 300))
    d += draw(METAL, "none", 0, "roundrectangle 292,190 312,212 3,3")
    d += draw("none", BODY, 18, arc(520, 200, 90, 100, 195, 345))
    d += draw(CUSHION, "none", 0, "roundrectangle 420,190 460,280 16,16", "roundrectangle 580,190 620,280 16,16")
    d += draw(PRIMARY, "none", 0, "roundrectangle 428,210 452,260 8,8", "roundrectangle 588,210 612,260 8,8")
    d += draw("none", CUSHION, 8, curve(440, 280, 430, 300, 425, 300, 420, 300))
    convert(canvas(660, 340) + d + finish(330, 170), out)


def dock_icon(out):
    d = draw(PRIMARY, "none", 0, "circle 128,128 128,12")
    d += draw("none", "white", 14, arc(128, 140, 70, 74, 195, 345))
    d += draw("white", "none", 0, "roundrectangle 52,128 80,184 12,12", "roundrectangle 176,128 204,184 12,12")
    d += draw("none", "white", 8, curve(70, 184, 76, 212, 110, 220, 134, 214))
    convert(canvas(256, 256, "white") + d + ["-resize", "128x128", "-quality", "92", "-strip"], out)


def form_elements(out):
    """Sprite for the styled selection lists: the drop-down arrow, normal and disabled."""
    d = []
    for i, colour in enumerate((BODY, "#aab2bb", PRIMARY)):
        y = 20 + i * 60
        d += draw(colour, "none", 0, "polygon 16,%d 44,%d 30,%d" % (y, y, y + 16))
    convert(canvas(60, 180) + d + ["-strip"], out)


def dialog_menu(out):
    d = draw(BODY, "none", 0, *["roundrectangle 8,%d 40,%d 3,3" % (y, y + 6) for y in (10, 21, 32)])
    convert(canvas(48, 48) + d + ["-resize", "24x24", "-strip"], out)


def checkbox(out, checked, disabled):
    border = "#c3c9d0" if disabled else "#7d8690"
    fill = ("#c9d0d7" if disabled else PRIMARY) if checked else ("#f1f3f5" if disabled else "white")
    d = draw(fill, border if not checked else fill, 3, "roundrectangle 3,3 37,37 6,6")
    if checked:
        d += draw("none", "white", 6, "polyline 10,21 17,28 30,13")
    convert(canvas(40, 40) + d + ["-resize", "20x20", "-strip"], out)


def spinner(out, size, frames, delay, colour, track):
    """An animated spinner: a quarter arc running round a faint track."""
    with tempfile.TemporaryDirectory() as tmp:
        names = []
        big = size * 4
        width = max(3, big // 9)
        r = big // 2 - width
        for i in range(frames):
            start = i * 360.0 / frames
            name = os.path.join(tmp, "f%03d.png" % i)
            d = draw("none", track, width, "ellipse %d,%d %d,%d 0,360" % (big // 2, big // 2, r, r))
            d += draw("none", colour, width, arc(big // 2, big // 2, r, r, start, start + 100))
            convert(canvas(big, big, "white") + d + ["-resize", "%dx%d" % (size, size)], name)
            names.append(name)
        convert(["-delay", str(delay), "-loop", "0", "-dispose", "background"] + names + ["-layers", "Optimize"],
                out)


def main():
    os.makedirs(DEVICES, exist_ok=True)
    wanted = set()
    for p in products.load():
        accent = ACCENTS.get(p.series, PRIMARY)
        out = os.path.join(DEVICES, p.picture)
        product_picture(DRAWINGS[p.kind](p, accent), out)
        wanted.add(p.picture)
    generic_device(os.path.join(DEVICES, "vlmdevice.png"))
    pending_placeholder(os.path.join(DEVICES, "ImagePendingPlaceholder.png"))
    wanted |= {"vlmdevice.png", "ImagePendingPlaceholder.png"}
    for name in os.listdir(DEVICES):   # pictures of models that left the table
        if name not in wanted:
            os.remove(os.path.join(DEVICES, name))

    connect_png(os.path.join(IMG, "connect.png"))
    dock_icon(os.path.join(IMG, "dock-icon.jpg"))
    form_elements(os.path.join(IMG, "formelements.png"))
    dialog_menu(os.path.join(IMG, "dialog-menu.png"))
    checkbox(os.path.join(IMG, "unchecked-checkbox.png"), False, False)
    checkbox(os.path.join(IMG, "checked-checkbox.png"), True, False)
    checkbox(os.path.join(IMG, "unchecked-disabled-checkbox.png"), False, True)
    checkbox(os.path.join(IMG, "checked-disabled-checkbox.png"), True, True)
    spinner(os.path.join(IMG, "spinner_40px_45fps.gif"), 40, 24, 2, PRIMARY, "#dde3e9")
    spinner(os.path.join(IMG, "refreshIcon.gif"), 16, 12, 6, BODY, "#e3e7eb")
    spinner(os.path.join(IMG, "refreshIconBig.gif"), 32, 18, 4, PRIMARY, "#e3e7eb")
    sys.stdout.write("pictures: %d devices\n" % len(wanted))


if __name__ == "__main__":
    main()
