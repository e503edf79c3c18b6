#!/usr/bin/python3
"""Builds the strings master content/xml/UIdata.xml and the bundle's ContentList.txt.

    python3 tools/make_uidata.py            write both
    python3 tools/make_uidata.py --check    fail when either differs from what would be written

Inputs: tools/strings/<language>.txt (the texts), tools/strings/invariant.txt (texts that read the
same in every language), tools/uidata_tables.py (page keys, settings catalogue, profiles, errors)
and the foundation's product table (devices and their pictures).

A language file lists every string key of en-US.txt, or starts with "@base <language>" and lists
only the texts in which it differs from that language: "@replace old => new" lines first change
whole words or phrases in the base texts (in file order), then "key = text" lines replace single
texts. Every text must be non-empty and keep the placeholders (%d, DEVNAME) and the markup tags of
its English text.
"""
import os
import re
import sys
from xml.sax.saxutils import escape, quoteattr

import products
import uidata_tables as T

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STRINGS = os.path.join(HERE, "strings")
MASTER = os.path.join(ROOT, "content", "xml", "UIdata.xml")
CONTENT_LIST = os.path.join(ROOT, "ContentList.txt")

PLACEHOLDERS = ("%d", "DEVNAME")
TAG = re.compile(r"<\s*(/?)\s*([a-zA-Z]+)")


class StringsError(Exception):
    pass


def read_table(path):
    """(entries, aliases, base, replacements): entries is an ordered list of (key, text)."""
    entries, aliases, base, seen, replacements = [], {}, None, set(), []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, start=1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            where = "%s:%d" % (os.path.basename(path), number)
            if line.startswith("@base "):
                base = line.split(None, 1)[1].strip()
                continue
            if line.startswith("@replace "):
                m = re.match(r"^@replace (.+?) => (.+)$", line)
                if not m:
                    raise StringsError("%s: expected '@replace old => new'" % where)
                replacements.append((m.group(1), m.group(2)))
                continue
            m = re.match(r"^(\S+)\s*=>\s*(\S+)\s*$", line)
            if m:
                aliases[m.group(1)] = m.group(2)
                key = m.group(1)
            else:
                m = re.match(r"^(\S+)\s*=\s?(.*)$", line)
                if not m:
                    raise StringsError("%s: expected 'key = text'" % where)
                key, text = m.group(1), m.group(2).strip()
                if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
                    text = text[1:-1]
                if not text.strip():
                    raise StringsError("%s: empty text for %s" % (where, key))
                entries.append((key, text))
            if key in seen:
                raise StringsError("%s: %s is listed twice" % (where, key))
            seen.add(key)
    if replacements and base is None:
        raise StringsError("%s: @replace needs @base" % os.path.basename(path))
    return entries, aliases, base, replacements


def replace_words(text, replacements):
    for old, new in replacements:
        text = re.sub(r"(?<!\w)" + re.escape(old) + r"(?!\w)", new, text)
    return text


def tags(text):
    return sorted(m.group(1) + m.group(2).lower() for m in TAG.finditer(text))


def load_languages():
    english, aliases, _, _ = read_table(os.path.join(STRINGS, "en-US.txt"))
    invariant, inv_aliases, _, _ = read_table(os.path.join(STRINGS, "invariant.txt"))
    if inv_aliases:
        raise StringsError("invariant.txt: aliases belong in en-US.txt")
    keys = [k for k, _ in english]
    overlap = set(keys) & set(k for k, _ in invariant)
    if overlap:
        raise StringsError("keys both translated and invariant: %s" % ", ".join(sorted(overlap)))
    texts = {"en-US": dict(english)}
    pending = [lang for lang in T.LANGUAGES if lang != "en-US"]
    tables = {lang: read_table(os.path.join(STRINGS, lang + ".txt")) for lang in pending}
    while pending:
        progress = False
        for lang in list(pending):
            entries, lang_aliases, base, replacements = tables[lang]
            if lang_aliases:
                raise StringsError("%s.txt: aliases belong in en-US.txt" % lang)
            if base is not None and base not in texts:
                continue
            own = dict(entries)
            unknown = set(own) - set(keys)
            if unknown:
                raise StringsError("%s.txt: unknown keys %s" % (lang, ", ".join(sorted(unknown))))
            if base is None:
                missing = [k for k in keys if k not in own]
                if missing:
                    raise StringsError("%s.txt: %d keys missing, first %s" % (lang, len(missing), missing[:5]))
                merged = own
            else:
                merged = {key: replace_words(text, replacements) for key, text in texts[base].items()}
                merged.update(own)
            for key in keys:
                english_text, text = texts["en-US"][key], merged[key]
                for p in PLACEHOLDERS:
                    if (p in english_text) != (p in text):
                        raise StringsError("%s.txt: %s must keep %s exactly as the English text" % (lang, key, p))
                if tags(english_text) != tags(text):
                    raise StringsError("%s.txt: %s must keep the markup of the English text" % (lang, key))
            texts[lang] = merged
            pending.remove(lang)
            progress = True
        if not progress:
            raise StringsError("languages with an unresolvable @base: %s" % ", ".join(pending))
    return keys, aliases, texts, invariant


def check_references(string_ids, aliases):
    for page_key in T.PAGE_KEYS:
        target = aliases.get(page_key, page_key)
        if target not in string_ids:
            raise StringsError("page key %s has no string (%s)" % (page_key, target))
    for alias, target in aliases.items():
        if alias not in T.PAGE_KEYS:
            raise StringsError("alias %s is not a page key" % alias)
        if target in aliases:
            raise StringsError("alias %s points to another alias" % alias)
    needed = [key for _, _, values, title, desc, _, _ in T.SETTINGS for key in (title, desc) if key]
    needed += ["set.%s" % s[1] for s in T.SETTINGS if s[3] is None]
    needed += ["set.%s.d" % s[1] for s in T.SETTINGS if s[4] is None]
    needed += [key for values in T.OPTIONS.values() for _, key in values]
    needed += list(T.TYPE_STRINGS.values())
    needed += [key for _, _, items in T.ERROR_GROUPS for _, _, key in items]
    needed += [key for group in T.GROUPS.values() for key in group[1:]]
    for key in needed:
        if key not in string_ids and aliases.get(key) not in string_ids:
            raise StringsError("string %s is used but not defined" % key)


def master_xml():
    keys, aliases, texts, invariant = load_languages()
    # Keys added after the invariant block keep ids after it, so earlier ids never move.
    late = [k for k in T.LATE_KEYS if k in keys]
    keys = [k for k in keys if k not in late]
    string_ids = {}
    for key in keys + [k for k, _ in invariant] + late:
        string_ids[key] = len(string_ids) + 1
    check_references(string_ids, aliases)

    def sid(key):
        return str(string_ids[aliases.get(key, key)])

    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<!-- Generated by tools/make_uidata.py from tools/strings and tools/uidata_tables.py; do not edit. -->',
           '<UIdata xmlns="urn:uidata" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
           ' xsi:schemaLocation="urn:uidata UIdata.xsd">',
           '  <localization>', '    <strings>']
    for key in keys:
        out.append('      <item id="%s">' % string_ids[key])
        for lang in T.LANGUAGES:
            out.append('        <string lang="%s">%s</string>' % (lang, escape(texts[lang][key])))
        out.append('      </item>')
    for key, text in invariant:
        out.append('      <item id="%s">' % string_ids[key])
        for lang in T.LANGUAGES:
            out.append('        <string lang="%s">%s</string>' % (lang, escape(text)))
        out.append('      </item>')
    for key in late:
        out.append('      <item id="%s">' % string_ids[key])
        for lang in T.LANGUAGES:
            out.append('        <string lang="%s">%s</string>' % (lang, escape(texts[lang][key])))
        out.append('      </item>')
    out += ['    </strings>', '    <DomStringMap>']
    for page_key in T.PAGE_KEYS:
        attr = ' attrname="%s"' % T.ATTRIBUTE_KEYS[page_key] if page_key in T.ATTRIBUTE_KEYS else ""
        out.append('      <item domid=%s stringID="%s"%s/>' % (quoteattr(page_key), sid(page_key), attr))
    out += ['    </DomStringMap>', '  </localization>', '  <devices>']
    for attrs, pids in T.device_rows():
        rendered = " ".join('%s=%s' % (name, quoteattr(sid(value) if name == "typeStringID" else value))
                            for name, value in attrs)
        out.append('    <item %s>' % rendered)
        out += ['      <pid>%s</pid>' % pid for pid in pids]
        out.append('    </item>')
    out += ['  </devices>', '  <images>']
    out += ['    <item id="%d" filename=%s/>' % (i, quoteattr(name)) for i, name in T.picture_rows()]
    out += ['  </images>', '  <errors>']
    for group, type_id, items in T.ERROR_GROUPS:
        out.append('    <%s id="%d">' % (group, type_id))
        out += ['      <item id="%d" name="%s" stringID="%s"/>' % (code, name, sid(key)) for code, name, key in items]
        out.append('    </%s>' % group)
    out += ['  </errors>', '  <settings>', '    <deviceSettings>']
    for def_id, set_id, values, title, desc, title_note, desc_note in T.SETTINGS:
        notes = (' titleNote="%s"' % title_note if title_note else "") + \
                (' descriptionNote="%s"' % desc_note if desc_note else "")
        out.append('      <item id="%s" name="%s" setID="%s" titleStringID="%s" descriptionStringID="%s"'
                   ' settingValuesID="%s"%s/>' % (def_id, T.setting_constant(def_id), set_id,
                                                 sid(title or "set." + set_id), sid(desc or "set." + set_id + ".d"),
                                                 values, notes))
    out += ['    </deviceSettings>', '    <settingValues>']
    for list_id, values in T.OPTIONS.items():
        out.append('      <options id="%s">' % list_id)
        out += ['        <item name=%s value=%s stringID="%s"/>' % (quoteattr(key), quoteattr(value), sid(key))
                for value, key in values]
        out.append('      </options>')
    out += ['    </settingValues>', '    <settingsProfiles>']
    for profile_id, groups in sorted(T.PROFILES.items()):
        out.append('      <profile id="%d">' % profile_id)
        for group_id, settings in groups:
            name, menu, title, subtitle = T.GROUPS[group_id]
            out.append('        <group name=%s id="%d" menuNameID="%s" titleID="%s" subtitleID="%s">' % (
                quoteattr(name), group_id, sid(menu), sid(title), sid(subtitle)))
            out += ['          <setting settingID="%s" templateType="%s"/>' % s for s in settings]
            out.append('        </group>')
        out.append('      </profile>')
    out += ['    </settingsProfiles>', '  </settings>', '</UIdata>', '']
    return "\n".join(out)


FIXED_CONTENT = """\
# The files libUiResources.so serves: "<id> <virtual path>", one per line. Generated by
# tools/make_uidata.py (the product pictures follow the foundation's product table); do not edit.
# Ids stay within 16 bits: the library looks resources up by the low 16 bits of an id.
101 /html/index.html
102 /html/about.html
112 /html/nodata.html
114 /html/updates.html
157 /html/settings-ringtones.html
158 /html/support.html
159 /html/settings-general.html
163 /html/dialogs.html
164 /html/settings-softphones.html
165 /html/settings-sensors.html
166 /html/settings-wireless.html
167 /html/settings-advanced.html
191 /html/settings-language.html
220 /html/settings-special.html
244 /html/settings-languageInfo.html
256 /html/settings-auvora-soundscaping.html
104 /js/TrilloAPI/TrilloAPI.js
105 /js/TrilloAPI/TrilloEngine.js
177 /js/TrilloAPI/PageScripts.js
180 /js/TrilloAPI/Devices.js
181 /js/TrilloAPI/About.js
182 /js/TrilloAPI/SupportPageScripts.js
214 /js/TrilloAPI/SettingsPageScripts.js
215 /js/TrilloAPI/UpdatesPageScripts.js
310 /js/TrilloAPI/SoftwareSettings.js
311 /js/TrilloAPI/SpecialSettings.js
103 /js/vendor/jquery.js
106 /js/vendor/custom.modernizr.js
110 /js/foundation.min.js
154 /js/foundation/foundation.js
155 /js/foundation/foundation.reveal.js
107 /css/foundation.css
108 /css/trillo.css
152 /fonts/icomoon.svg
201 /fonts/icomoon.eot
202 /fonts/icomoon.ttf
203 /fonts/icomoon.woff
169 /fonts/OpenSans-Light.ttf
170 /fonts/OpenSans-Regular.ttf
171 /fonts/OpenSans-Bold.ttf
113 /img/connect.png
153 /img/dock-icon.jpg
168 /img/formelements.png
178 /img/refreshIconBig.gif
179 /img/refreshIcon.gif
200 /img/spinner_40px_45fps.gif
257 /img/dialog-menu.png
300 /img/unchecked-checkbox.png
301 /img/checked-checkbox.png
302 /img/unchecked-disabled-checkbox.png
303 /img/checked-disabled-checkbox.png
160 /xml/UIdata.xml
161 /xml/toLocale.xsl
162 /xml/UIdata.xsd
"""

# Ids reserved for the product pictures, in the order they are handed out.
PICTURE_IDS = ([111] + list(range(116, 152)) + list(range(172, 177)) + list(range(183, 191)) +
               list(range(192, 200)) + list(range(204, 214)) + list(range(216, 220)) + list(range(221, 231)) +
               list(range(232, 244)) + list(range(245, 256)) + list(range(258, 295)))
# Further pictures, should the product line outgrow the reserved ids.
PICTURE_OVERFLOW_START = 1001


def content_list():
    lines = [FIXED_CONTENT.rstrip("\n")]
    for index, (_, name) in enumerate(T.picture_rows()):
        pid = PICTURE_IDS[index] if index < len(PICTURE_IDS) else PICTURE_OVERFLOW_START + index - len(PICTURE_IDS)
        lines.append("%d /img/devices/%s" % (pid, name))
    for index, lang in enumerate(T.LANGUAGES):
        lines.append("%d /translated/UIData-%s.xml" % (900 + index, lang))
    return "\n".join(lines) + "\n"


def main(argv):
    check = "--check" in argv
    try:
        outputs = {MASTER: master_xml(), CONTENT_LIST: content_list()}
    except StringsError as e:
        sys.stderr.write("make_uidata: %s\n" % e)
        return 1
    stale = []
    for path, text in outputs.items():
        current = open(path, encoding="utf-8").read() if os.path.exists(path) else None
        if current == text:
            continue
        if check:
            stale.append(os.path.relpath(path, ROOT))
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
    if stale:
        sys.stderr.write("make_uidata: out of date: %s (run tools/make_uidata.py)\n" % ", ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
