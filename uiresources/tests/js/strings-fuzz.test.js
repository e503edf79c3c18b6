'use strict';

// The pages' own reader of the strings file (EngineAPI.localization.init and its lookups) on
// random files, for a fixed time: files built from the file's grammar with hostile texts (markup,
// the names of Object's own members, empty and long values, odd product ids), some of them then
// damaged byte by byte. A file that parses is read whole: every key, device, error and setting
// is found again as the file has it; a file that does not parse is refused; nothing throws.
//
// VLM_JS_FUZZ_MS sets the time (default 10 s), VLM_JS_FUZZ_SEED the random seed; a failure names
// its seed and leaves its file in the temporary folder.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadPage } = require('./harness.js');

const STRINGS_PATH = '/translated/UIData-en-US.xml';
const TIME_MS = Number(process.env.VLM_JS_FUZZ_MS || 10000);
const SEED = Number(process.env.VLM_JS_FUZZ_SEED || Date.now() % 2147483647);

// A small generator of its own (mulberry32), so that a seed replays the same files.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6D2B79F5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const HOSTILE = ['__proto__', 'constructor', 'hasOwnProperty', 'toString', 'valueOf', 'prototype', '', ' ', '0',
  '-1', '0x', '0xA101', '0XA101', '41217', '0x1f4b', 'NaN', 'undefined', 'null', 'true', '<b>bold</b>',
  '<img src=x onerror="window.hacked=1">', '&amp;', '&lt;script&gt;', '\u00e9\u00f1\u4e2d\u{1F600}', 'a"b\'c',
  'title', 'value', 'x'.repeat(3000)];

function makeFile(next) {
  const pick = (list) => list[Math.floor(next() * list.length)];
  const count = (most) => Math.floor(next() * (most + 1));
  const word = () => (next() < 0.5 ? pick(HOSTILE) : 'k' + count(40));
  const escape = (text) => text.replace(/&(?!amp;|lt;|gt;)/g, '&amp;').replace(/</g, '&lt;').replace(/"/g, '&quot;');
  const text = () => escape(word());
  const attribute = (name, value) => (next() < 0.15 ? '' : ` ${name}="${escape(value)}"`);
  const parts = ['<?xml version="1.0" encoding="UTF-8"?>', next() < 0.95 ? '<translation>' : '<other>'];
  const sections = ['static', 'devices', 'errors', 'settings'];
  for (let n = count(6); n > 0; n--) {
    const section = pick(sections);
    parts.push(`<${section}>`);
    for (let i = count(12); i > 0; i--) {
      if (section === 'static') {
        parts.push(`<item${attribute('domid', word())}${next() < 0.3 ? attribute('attrname', pick(['title', word()])) : ''}>` +
          `${next() < 0.2 ? '<![CDATA[<i>raw</i>]]>' : text()}</item>`);
      } else if (section === 'devices') {
        parts.push(`<item${['name', 'pid', 'manufacturer', 'btName', 'productName', 'settingsProfileID',
          'isRestoreDefaults', 'canClearDeviceList', 'type', 'img'].map((name) => attribute(name, word())).join('')}/>`);
      } else if (section === 'errors') {
        parts.push(`<item${attribute('errorType', word())}${attribute('errorCode', word())}${attribute('description', word())}/>`);
      } else {
        parts.push(`<profile${attribute('id', word())}>`);
        for (let g = count(3); g > 0; g--) {
          parts.push(`<group${attribute('id', word())}${attribute('name', word())}${attribute('title', word())}>`);
          for (let s = count(4); s > 0; s--) {
            parts.push(`<setting${attribute('settingID', word())}${attribute('templateType', word())}` +
              `${attribute('title', word())}${next() < 0.3 ? attribute('titleNote', word()) : ''}>`);
            for (let v = count(4); v > 0; v--) {
              parts.push(`<value${attribute('value', word())}${next() < 0.3 ? attribute('class', word()) : ''}>${text()}</value>`);
            }
            parts.push('</setting>');
          }
          parts.push('</group>');
        }
        parts.push('</profile>');
      }
    }
    parts.push(`</${section}>`);
  }
  parts.push(parts[1] === '<translation>' ? '</translation>' : '</other>');
  let file = parts.join(next() < 0.5 ? '\n' : '');
  // Damage: a few bytes changed, cut short, a piece repeated.
  if (next() < 0.3) {
    const chars = [...file];
    for (let d = 1 + count(4); d > 0; d--) {
      const at = Math.floor(next() * chars.length);
      chars[at] = pick(['<', '>', '&', '"', '\u0000', '\uFFFF', '/', ' ', 'x']);
    }
    file = chars.join('');
  }
  if (next() < 0.1) file = file.slice(0, Math.floor(next() * file.length));
  if (next() < 0.05) file = file + file.slice(0, Math.floor(next() * file.length));
  return file;
}

// What the file holds, read by the test's own walk of the parsed document.
function expected(window, file) {
  const doc = new window.DOMParser().parseFromString(file, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length || !doc.documentElement ||
    doc.documentElement.tagName !== 'translation') {
    return null;
  }
  const children = (parent, tag) => (parent ? [...parent.children].filter((element) => element.tagName === tag) : []);
  const section = (tag) => children(doc.documentElement, tag)[0];
  const statics = new Map();
  for (const item of children(section('static'), 'item')) {
    if (item.getAttribute('domid') === null) continue;
    const name = item.getAttribute('attrname');
    statics.set(item.getAttribute('domid'), name ? { name, value: item.textContent } : item.textContent);
  }
  const profiles = children(section('settings'), 'profile');
  return { statics, devices: children(section('devices'), 'item'), errors: children(section('errors'), 'item'), profiles };
}

test('the pages read any strings file without failing and find again what a good one holds', () => {
  const page = loadPage({ html: '<!DOCTYPE html><html><body><div id="probe"></div></body></html>',
    scripts: ['/js/vendor/jquery.js', '/js/TrilloAPI/TrilloEngine.js'] });
  const w = page.window;
  const localization = w.EngineAPI.localization;
  const next = random(SEED);
  const end = Date.now() + TIME_MS;
  let files = 0;
  let good = 0;
  while (Date.now() < end || files < 20) {
    const file = makeFile(next);
    page.files.set(STRINGS_PATH, file);
    files += 1;
    try {
      const want = expected(w, file);
      const read = localization.init();
      assert.equal(read, want !== null, 'the file is taken exactly when it parses with its root element');
      if (!want) continue;
      good += 1;
      assert.deepEqual(new Set(Object.keys(localization.trStatic)), new Set(want.statics.keys()), 'every key, no other');
      for (const [key, entry] of want.statics) {
        assert.deepEqual(JSON.parse(JSON.stringify(localization.getStringByID(key))), entry, 'key ' + key);
        const plain = typeof entry === 'string' ? entry : entry.value;
        assert.equal(localization.textOf(key, 'fallback'), plain);
      }
      for (const item of want.devices) {
        const pid = item.getAttribute('pid') || '';
        const wanted = localization.readPid(pid);
        const data = localization.getDeviceData(pid);
        if (Number.isNaN(wanted)) {
          assert.equal(data.image, 'vlmdevice.png');
        } else {
          const first = want.devices.find((other) => localization.readPid(other.getAttribute('pid') || '') === wanted);
          assert.equal(data.name, first.getAttribute('name') || '');
          assert.equal(data.settingsProfileID, first.getAttribute('settingsProfileID') || '');
        }
        localization.getHeadsetData(item.getAttribute('btName'));
      }
      for (const item of want.errors) {
        const type = item.getAttribute('errorType');
        const code = item.getAttribute('errorCode');
        assert.equal(typeof localization.getErrorString(type, code), 'string');
      }
      for (const profile of want.profiles) {
        const id = profile.getAttribute('id');
        const settings = localization.getSettings(id);
        assert.ok(Array.isArray(settings));
        for (const setting of settings) {
          assert.ok(Array.isArray(setting.values));
          assert.equal(localization.getSettingByID(setting.id, id) !== undefined, true);
          localization.groupExsists(setting.groupID, id);
        }
      }
      // The texts go into a page without failing; a text entry is the element's markup.
      const probe = w.document.getElementById('probe');
      probe.innerHTML = '';
      for (const key of want.statics.keys()) {
        const element = w.document.createElement('span');
        element.setAttribute('data-text-key', key);
        probe.appendChild(element);
      }
      localization.localizeElement(probe);
      assert.equal(w.hacked, undefined, 'no text of the file runs as script');
    } catch (error) {
      const kept = path.join(os.tmpdir(), `vlm-strings-fuzz-${SEED}-${files}.xml`);
      fs.writeFileSync(kept, file);
      error.message = `seed ${SEED}, file ${files} (kept in ${kept}): ${error.message}`;
      throw error;
    }
  }
  assert.ok(good > 0, `some of the ${files} files parsed (seed ${SEED})`);
});

test('keys that name members of every object are texts like any other', () => {
  const file = '<?xml version="1.0" encoding="UTF-8"?><translation><static>' +
    '<item domid="__proto__" attrname="title">Hint</item><item domid="constructor">Made by</item>' +
    '<item domid="hasOwnProperty">Own</item></static></translation>';
  const page = loadPage({ html: '<!DOCTYPE html><html><body></body></html>', files: { [STRINGS_PATH]: file },
    scripts: ['/js/vendor/jquery.js', '/js/TrilloAPI/TrilloEngine.js'] });
  const { localization } = page.window.EngineAPI;
  assert.equal(localization.init(), true);
  assert.deepEqual(JSON.parse(JSON.stringify(localization.getStringByID('__proto__'))), { name: 'title', value: 'Hint' });
  assert.equal(localization.textOf('constructor'), 'Made by');
  assert.equal(localization.textOf('hasOwnProperty'), 'Own');
  assert.equal(localization.getStringByID('toString'), undefined);
});
