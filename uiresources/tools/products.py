"""The maker's products as the foundation's product table lists them (foundation/src/Products.cpp).

The pictures and the strings master's device table are made from that one table, so a model added
there gets its picture and its device row the next time the tools run.
"""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PRODUCTS_SOURCE = os.path.join(REPO, "foundation", "src", "Products.cpp")

_ROW = re.compile(
    r'\{\s*0x([0-9A-Fa-f]{4}),\s*u"([^"]+)",\s*u"([^"]+)",\s*K::(\w+),\s*B::(\w+),\s*([^}]*)\}', re.S)


class Product:
    def __init__(self, pid, name, series, kind, battery, flags):
        self.pid = pid
        self.name = name
        self.series = series
        self.kind = kind
        self.battery = battery
        self.flags = set(f.strip() for f in flags.split("|") if f.strip() and f.strip() != "0")

    @property
    def pid_text(self):
        return "0x%04X" % self.pid

    @property
    def picture(self):
        """Picture file name: the model name in lower case, words joined by hyphens."""
        return re.sub(r"[^a-z0-9]+", "-", self.name.lower()).strip("-") + ".png"

    @property
    def stereo(self):
        return "kProductStereo" in self.flags

    @property
    def anc(self):
        return "kProductAnc" in self.flags

    @property
    def uc(self):
        return re.search(r"(^| )UC( |$)", self.name) is not None

    def __repr__(self):
        return "Product(%s, %s)" % (self.pid_text, self.name)


def load():
    with open(PRODUCTS_SOURCE, encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("kProductTable[]"):]
    table = table[:table.index("};")]
    products = [Product(int(m.group(1), 16), m.group(2), m.group(3), m.group(4), m.group(5), m.group(6))
                for m in _ROW.finditer(table)]
    if not products:
        raise SystemExit("no products found in " + PRODUCTS_SOURCE)
    products.sort(key=lambda p: p.pid)
    return products
