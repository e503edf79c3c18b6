// The Special Mode Settings page: the static list, the read with its progress and the settings
// archive, the rows after a read, the write, and their failures, in a jsdom page that holds the
// special page, the dialogs and the real settings-page scripts, against a small stand-in of the
// runtime's special-settings requests.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, contentFile, jsonBody } = require('./harness');

const TAMSA = { id: 7, pid: '0xa211', productname: 'Tamsa 810', isCorded: false, parentDevice: 0, childDevice: 0 };
const JX9 = { id: 9, pid: '0xa311', productname: 'Jx9', isCorded: false, parentDevice: 0, childDevice: 0 };
const PLAIN = { id: 3, pid: '0xa111', productname: 'Corded', isCorded: true, parentDevice: 0, childDevice: 0 };

// The special settings' values on the stand-in device, with the runtime's parent links.
const PARENTS = {
  vMutePromptInternalValue: 'vMutePromptInternalParent',
  vMuteAlertInternalValue: 'vMuteAlertInternalParent',
  vMuteAlertInternalValue2: 'vMuteAlertInternalParent2',
  vMuteAlertInternalValue3: 'vMuteAlertInternalParent3',
};
const DEVICE_VALUES = {
  language: 'de-DE', muteOffVPHCI: 'false',
  vMutePromptInternalParent: 'on', vMutePromptInternalValue: '30',
  vMuteAlertInternalParent: 'timed', vMuteAlertInternalValue: '60',
  vMuteAlertInternalParent2: 'off', vMuteAlertInternalValue2: '30',
  vMuteAlertInternalParent3: 'timed', vMuteAlertInternalValue3: '60',
  // A setting of another page.
  audioSensing: 'true',
};

function bodyOf(file) {
  const match = /<body>([\s\S]*)<\/body>/.exec(contentFile(file));
  return match ? match[1] : contentFile(file);
}

function markup() {
  return '<!DOCTYPE html><html><head></head><body>' +
    '<div id="settingsMenu"><ul class="settings-dropdown"><li class="divider"></li>' +
    '<li class="hidden"><a id="settingsSpecialLink" class="menu-item" data-sett-groupid="8" href="#">Special</a></li>' +
    '<li class="divider"></li></ul></div>' +
    '<main id="content"><div id="page-settingsSensorsLink"><section class="settings-page" data-sett-groupid="4">' +
    '<div data-group="4"><form id="settingsDeviceForm-4" class="settings-device-form"></form></div>' +
    '<div class="settings-buttons"><button class="settings-cancel" disabled>Cancel</button>' +
    '<button class="settings-apply" disabled>Apply</button></div></section></div>' +
    `<div id="page-settingsLanguageInfoLink">${bodyOf('/html/settings-languageInfo.html')}</div>` +
    `<div id="page-settingsSpecialLink">${bodyOf('/html/settings-special.html')}</div></main>` +
    `<div id="dialogArea">${contentFile('/html/dialogs.html')}</div></body></html>`;
}

// The runtime's description of the settings asked for (`asked`: id to { value }); settings
// without a value of the stand-in device keep the value asked with.
function described(asked) {
  const ids = Object.keys(asked);
  const settings = {};
  for (const id of ids) {
    const children = Object.keys(PARENTS).filter((child) => PARENTS[child] === id && ids.includes(child));
    const value = id in DEVICE_VALUES ? DEVICE_VALUES[id] : asked[id].value;
    settings[id] = { value, isConstant: false, isWireless: false, name: id,
      parent: ids.includes(PARENTS[id]) ? PARENTS[id] : '', children };
  }
  return settings;
}

// The stand-in runtime: a special read or write runs `steps` progress replies before it completes.
function hciRuntime(options = {}) {
  const hci = { steps: options.steps === undefined ? 2 : options.steps, left: 0, requested: {}, archive: true,
    completion: options.completion || {} };
  return {
    hci,
    replies: {
      'trilloapi/devices/gethcisettings': (request) => {
        hci.requested = jsonBody(request).settings;
        hci.left = hci.steps;
        hci.write = false;
        return options.startReply || { success: true, ErrorType: 0, ErrorCode: 0 };
      },
      'trilloapi/devices/sethcisettings': () => {
        hci.left = hci.steps;
        hci.write = true;
        return options.startReply || { success: true, ErrorType: 0, ErrorCode: 0 };
      },
      'trilloapi/devices/getHCIprogress': () => {
        if (hci.left > 0) {
          hci.left -= 1;
          return { completed: false, inprogress: true, success: false, psmapnotfound: false, settings: {} };
        }
        if (!hci.write && !hci.archive) {
          return { completed: true, inprogress: false, success: true, psmapnotfound: true, settings: {} };
        }
        return Object.assign({ completed: true, inprogress: false, success: true, psmapnotfound: false,
          settings: hci.write ? {} : described(hci.requested), ErrorType: 0, ErrorCode: 0 }, hci.completion);
      },
    },
  };
}

// The settings pages built for `device` with the page scripts, as the shell builds them.
function setUp(device, options = {}) {
  const runtime = hciRuntime(options);
  const page = loadPage({
    html: markup(),
    scripts: ['/js/vendor/jquery.js', '/js/TrilloAPI/TrilloAPI.js', '/js/TrilloAPI/TrilloEngine.js',
      '/js/TrilloAPI/PageScripts.js', '/js/TrilloAPI/SettingsPageScripts.js', '/js/TrilloAPI/SpecialSettings.js'],
    replies: Object.assign({
      'engineapi/language': { language: 'en-US' },
      'engineapi/localizedstrings': {},
      'trilloapi/trillo/log': {},
      'trilloapi/changes/modules': {},
      'trilloapi/devices/getlist': options.attached || [device],
      'trilloapi/devices/getsettings': (request) => ({ deviceid: device.id,
        settings: described(jsonBody(request).settings) }),
      'trilloapi/devices/filterOptions': (request) => ({ settingId: request.data.settingId,
        settingIndex: request.data.settingIndex, values: [{ value: 'en-US' }, { value: 'de-DE' }] }),
      'trilloapi/devices/enablelanguagedropdownonui': { deviceHasLanguageChangeSupport: true },
      'trilloapi/devices/isdevicesupportedforotarepair': { isSupported: false, isAvailable: false },
      'trilloapi/devices/isTamsa': { value: device.pid === TAMSA.pid },
    }, runtime.replies, options.replies || {}),
  });
  const { window } = page;
  assert.equal(window.EngineAPI.localization.init(), true, 'the strings file is there (VLM_UI_TRANSLATED)');
  const seen = { errors: [], about: 0, languageUpdates: [] };
  window.pageScripts.state.deviceOnAboutPage = null;
  window.pageScripts.selectedDevice = () => device;
  window.pageScripts.showError = (title, text) => seen.errors.push({ title, text });
  window.pageScripts.showAboutPage = () => { seen.about += 1; };
  window.pageScripts.settings.runLanguageUpdate = (language) => seen.languageUpdates.push(language);
  window.pageScripts.settingsLoaded(device, true);
  page.advance(0);
  return Object.assign(page, { runtime, seen });
}

function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

function isHidden(page, selector) {
  return page.$(selector).closest('.hidden').length > 0;
}

function isOpen(page, id) {
  return page.$('#' + id).hasClass('open');
}

function percentShown(page) {
  return page.$('#progressHCI .progress-hci-percent').text();
}

function list(page, id) {
  return page.$('#specialSettingsPage select').filter((i, element) => element.getAttribute('settingID') === id);
}

// Moves the clock on in poll ticks until `done()` holds (at most `ms`).
function until(page, done, ms = 60000) {
  for (let waited = 0; !done(); waited += 100) {
    assert.ok(waited < ms, 'waited ' + ms + ' ms');
    page.advance(100);
  }
}

// Continue on the page, Read in the dialog, and the progress replies until the read completes.
function read(page) {
  page.$('#specialSettingsPage .special-continue-read').trigger('click');
  assert.equal(isOpen(page, 'readHCIsettings'), true);
  page.$('#readHCIsettings .special-read').trigger('click');
  page.advance(0);
  page.advance(1000 * (page.runtime.hci.steps + 2));
}

function write(page) {
  page.$('#specialSettingsPage .settings-buttons .settings-apply').trigger('click');
  assert.equal(isOpen(page, 'applyHCIsettings'), true);
  page.$('#applyHCIsettings .special-continue').trigger('click');
  page.advance(0);
  page.advance(1000 * (page.runtime.hci.steps + 2));
}

function choose(page, id, value) {
  list(page, id).val(value).trigger('change');
}

test('the static list names each special setting once and only devices with special settings get the page', () => {
  const cases = [
    { device: TAMSA, titles: ['Repeated mute prompt', 'Mute prompt repeat', 'Mute alert', 'Reminder timing'] },
    // Two pairs share their titles.
    { device: JX9, titles: ['Language', 'Mute off prompt', 'Repeated mute prompt', 'Mute prompt repeat', 'Mute alert',
      'Reminder timing'] },
    { device: PLAIN, titles: [] },
  ];
  for (const { device, titles } of cases) {
    const page = setUp(device);
    const shown = plain(page.$('.special-static-list li').map((i, item) => item.textContent).get());
    assert.deepEqual(shown, titles, device.productname);
    assert.equal(isHidden(page, '#settingsSpecialLink'), titles.length === 0, device.productname);
    // Only the menu's entry follows: the pages, whatever group ids they carry, stay as they are.
    assert.equal(page.$('#specialSettingsPage, #page-settingsSensorsLink .settings-page').filter('.hidden').length, 0);
    if (titles.length) {
      assert.equal(isHidden(page, '#specialSettingsPage .special-static'), false);
      assert.equal(isHidden(page, '#specialSettingsPage .special-rows'), true);
      assert.equal(isHidden(page, '#specialSettingsPage .settings-buttons'), true);
      assert.equal(page.window.pageScripts.specialSettings.isSpecial('vMuteAlertInternalParent3'),
        device === TAMSA);
    }
    assert.equal(page.sent('trilloapi/devices/gethcisettings').length, 0);
  }
});

test('the special rows leave the rows of the same settings on the other pages', () => {
  for (const device of [JX9, TAMSA]) {
    const page = setUp(device);
    const rows = () => plain(page.$('#settingsDeviceForm-9 .settings-row, #settingsDeviceForm-4 .settings-row')
      .map((i, row) => row.getAttribute('data-setting-id')).get());
    const before = rows();
    assert.ok(before.includes('language'), device.productname);
    read(page);
    assert.equal(list(page, 'vMuteAlertInternalParent' + (device === JX9 ? '' : '3')).length, 1, device.productname);
    assert.deepEqual(rows(), before, device.productname);
  }
});

test('a read asks for every special setting once and shows its rows with the values read', () => {
  const page = setUp(JX9, { steps: 3 });
  const $ = page.$;
  $('#specialSettingsPage .special-continue-read').trigger('click');
  assert.equal(isOpen(page, 'readHCIsettings'), true);
  // One device: no warning about others.
  assert.equal(isHidden(page, '#readHCIsettings .special-several-devices'), true);
  $('#readHCIsettings .special-read').trigger('click');
  assert.equal(isOpen(page, 'readHCIsettings'), false);
  assert.equal(isOpen(page, 'progressHCI'), true);
  assert.equal($('#progressHCI .progress-hci-caption').text(), 'Reading settings from your device\u2026');
  page.advance(0);
  const sent = page.sent('trilloapi/devices/gethcisettings');
  assert.equal(sent.length, 1);
  assert.deepEqual(jsonBody(sent[0]), { pid: '0xa311', settings: {
    language: { value: 'en-US' }, muteOffVPHCI: { value: 'true' }, vMutePromptInternalParent: { value: 'off' },
    vMutePromptInternalValue: { value: '5' }, vMuteAlertInternalParent: { value: 'timed' },
    vMuteAlertInternalValue: { value: '15' }, vMuteAlertInternalParent2: { value: 'timed' },
    vMuteAlertInternalValue2: { value: '15' } } });

  until(page, () => page.runtime.hci.left === 0);
  assert.equal(percentShown(page), '15 %');
  until(page, () => !isOpen(page, 'progressHCI'));
  // The poll stopped with the completion.
  const polls = page.sent('trilloapi/devices/getHCIprogress').length;
  page.advance(5000);
  assert.equal(page.sent('trilloapi/devices/getHCIprogress').length, polls);

  assert.equal(isHidden(page, '#specialSettingsPage .special-static'), true);
  assert.equal(isHidden(page, '#specialSettingsPage .special-rows'), false);
  assert.equal(list(page, 'vMutePromptInternalValue').val(), '30');
  assert.equal(list(page, 'vMuteAlertInternalParent').val(), 'timed');
  assert.equal(list(page, 'muteOffVPHCI').val(), 'false');
  // The language list offers what the device supports.
  assert.deepEqual(plain(list(page, 'language').find('option').map((i, option) => option.value).get()),
    ['en-US', 'de-DE']);
  assert.equal(list(page, 'language').val(), 'de-DE');
  assert.equal(isHidden(page, '#specialSettingsPage .settings-buttons'), false);
  assert.equal($('#specialSettingsPage .settings-apply').prop('disabled'), true);
  assert.deepEqual(Object.keys(page.window.pageScripts.specialSettings.activeSettings().settings).sort(),
    Object.keys(jsonBody(sent[0]).settings).sort());
});

test('the bar moves 5 % per progress reply and stops at 100 % before the completion', () => {
  const page = setUp(TAMSA, { steps: 25 });
  page.$('#specialSettingsPage .special-continue-read').trigger('click');
  page.$('#readHCIsettings .special-read').trigger('click');
  page.advance(0);
  const seenPercents = [];
  while (page.runtime.hci.left > 0) {
    page.advance(1000);
    seenPercents.push(percentShown(page));
  }
  assert.equal(seenPercents[0], '5 %');
  assert.equal(seenPercents.includes('50 %'), true);
  assert.equal(seenPercents[seenPercents.length - 1], '100 %');
  assert.equal(page.$('#progressHCI .meter')[0].style.width, '100%');
  assert.equal(isOpen(page, 'progressHCI'), true);
  page.advance(1500);
  assert.equal(isOpen(page, 'progressHCI'), false);
});

test('after a read the settings pages hold the read, beside the other settings for one family', () => {
  for (const { device, others } of [{ device: TAMSA, others: true }, { device: JX9, others: false }]) {
    const page = setUp(device);
    const before = plain(page.window.pageScripts.settings.currentDeviceSettings());
    read(page);
    const after = plain(page.window.pageScripts.settings.currentDeviceSettings());
    const special = Object.keys(page.window.pageScripts.specialSettings.activeSettings().settings);
    const otherIds = Object.keys(before.settings).filter((id) => !special.includes(id));
    assert.ok(otherIds.length > 0, device.productname);
    assert.deepEqual(Object.keys(after.settings).sort(), (others ? otherIds.concat(special) : special).sort(),
      device.productname);
    assert.equal(after.deviceid, device.id);
  }
});

test('a read that fails shows the read error and keeps the static list', () => {
  const readError = 'Reading the settings failed';
  const cases = [
    { name: 'refused at the start', options: { startReply: { success: false, ErrorType: 3, ErrorCode: 0 } } },
    { name: 'no answer to the start', options: { replies: { 'trilloapi/devices/gethcisettings': undefined } } },
    { name: 'completed without success',
      options: { completion: { success: false, ErrorType: 3, ErrorCode: 2 } }, code: 2 },
  ];
  for (const item of cases) {
    const page = setUp(TAMSA, item.options);
    const l10n = page.window.EngineAPI.localization;
    read(page);
    assert.equal(isOpen(page, 'progressHCI'), false, item.name);
    assert.deepEqual(page.seen.errors, [{ title: readError, text: l10n.getErrorString(3, item.code || 0) }], item.name);
    assert.equal(isHidden(page, '#specialSettingsPage .special-static'), false, item.name);
    assert.equal(page.$('#specialSettingsPage select').length, 0, item.name);
    const polls = page.sent('trilloapi/devices/getHCIprogress').length;
    page.advance(5000);
    assert.equal(page.sent('trilloapi/devices/getHCIprogress').length, polls, item.name);
  }
});

test('a read without the settings archive downloads it and reads again', () => {
  const status = [
    { status: 'downloading', percentage: 50 },
    { status: 'downloading', percentage: 20 },
    { status: 'completed', reason: 'succeeded', percentage: 100 },
  ];
  const page = setUp(TAMSA, { steps: 0, replies: {
    'trilloapi/updates/getupdate': { id: 'SET-A211', isUpdateValid: false, updateType: 'utDeviceSettings' },
    'trilloapi/updates/downloadhciarchive': (request) => {
      page.runtime.hci.archive = true;
      return request.data.id === 'SET-A211' ? { status: 'success' } : { status: 'fail' };
    },
    'trilloapi/updates/status': () => status.shift(),
  } });
  page.runtime.hci.archive = false;
  page.$('#specialSettingsPage .special-continue-read').trigger('click');
  page.$('#readHCIsettings .special-read').trigger('click');
  const statusPolls = () => page.sent('trilloapi/updates/status').length;
  until(page, () => statusPolls() === 1);
  assert.equal(page.$('#progressHCI .progress-hci-caption').text(), 'Downloading settings\u2026');
  assert.deepEqual(plain(page.sent('trilloapi/updates/downloadhciarchive').map((request) => request.data)),
    [{ id: 'SET-A211', pid: '0xa211' }]);
  assert.equal(percentShown(page), '50 %');
  until(page, () => statusPolls() === 2);
  // The download's progress never goes back.
  assert.equal(percentShown(page), '50 %');
  until(page, () => statusPolls() === 3);
  assert.deepEqual(plain(page.sent('trilloapi/updates/status').map((request) => request.data.id)),
    ['SET-A2111', 'SET-A2111', 'SET-A2111']);
  assert.equal(page.$('#progressHCI .progress-hci-caption').text(), 'Reading settings from your device\u2026');
  until(page, () => !isOpen(page, 'progressHCI'));
  page.advance(3000);
  assert.equal(statusPolls(), 3);
  assert.equal(page.sent('trilloapi/devices/gethcisettings').length, 2);
  assert.equal(isOpen(page, 'progressHCI'), false);
  assert.equal(list(page, 'vMuteAlertInternalValue3').val(), '60');
  assert.deepEqual(page.seen.errors, []);
});

test('a settings archive that cannot be had ends the read with the read error', () => {
  const cases = [
    { name: 'no update offered', replies: { 'trilloapi/updates/getupdate': { id: '', ErrorType: 0, ErrorCode: 10 } } },
    { name: 'download refused', replies: { 'trilloapi/updates/getupdate': { id: 'SET-A211' },
      'trilloapi/updates/downloadhciarchive': { status: 'fail' } } },
    { name: 'download failed', replies: { 'trilloapi/updates/getupdate': { id: 'SET-A211' },
      'trilloapi/updates/downloadhciarchive': { status: 'success' },
      'trilloapi/updates/status': { status: 'completed', reason: 'failed', ErrorType: 0, ErrorCode: 8 } } },
  ];
  for (const item of cases) {
    const page = setUp(TAMSA, { steps: 0, replies: item.replies });
    page.runtime.hci.archive = false;
    read(page);
    page.advance(3000);
    const l10n = page.window.EngineAPI.localization;
    assert.deepEqual(page.seen.errors, [{ title: 'Reading the settings failed', text: l10n.getErrorString(3, 0) }],
      item.name);
    assert.equal(isOpen(page, 'progressHCI'), false, item.name);
    assert.equal(isHidden(page, '#specialSettingsPage .special-static'), false, item.name);
    assert.equal(page.sent('trilloapi/devices/gethcisettings').length, 1, item.name);
  }
});

test('apply writes the pending special changes, then the page goes back to the static list and About', () => {
  const page = setUp(TAMSA);
  read(page);
  const $ = page.$;
  // The dependent value follows its parent (the settings pages' rules) and is written with it.
  choose(page, 'vMuteAlertInternalParent3', 'timed');
  choose(page, 'vMutePromptInternalValue', '120');
  assert.equal($('#specialSettingsPage .settings-buttons .settings-apply').prop('disabled'), false);
  write(page);
  const sent = page.sent('trilloapi/devices/sethcisettings');
  assert.equal(sent.length, 1);
  assert.deepEqual(jsonBody(sent[0]), { deviceid: 7, settings: { vMuteAlertInternalParent3: { value: 'timed' },
    vMuteAlertInternalValue3: { value: '15' }, vMutePromptInternalValue: { value: '120' } } });
  assert.equal(page.sent('trilloapi/devices/setsettings').length, 0);
  assert.equal(isOpen(page, 'progressHCI'), false);
  assert.equal(isHidden(page, '#specialSettingsPage .special-static'), false);
  assert.equal($('#specialSettingsPage select').length, 0);
  assert.equal(page.seen.about, 1);
  assert.deepEqual(plain(page.window.pageScripts.settings.changedDeviceSettings().settings), {});
  assert.equal($('#specialSettingsPage .settings-apply').prop('disabled'), true);
  assert.deepEqual(page.seen.errors, []);
  assert.deepEqual(page.seen.languageUpdates, []);
});

test('the language: alone it only starts the language update, with other changes it follows the write', () => {
  const page = setUp(JX9);
  read(page);
  choose(page, 'language', 'en-US');
  write(page);
  assert.equal(page.sent('trilloapi/devices/sethcisettings').length, 0);
  assert.deepEqual(page.seen.languageUpdates, ['en-US']);
  assert.equal(page.seen.about, 1);
  assert.equal(isHidden(page, '#specialSettingsPage .special-static'), false);

  const both = setUp(JX9);
  read(both);
  choose(both, 'language', 'en-US');
  choose(both, 'muteOffVPHCI', 'true');
  write(both);
  const sent = both.sent('trilloapi/devices/sethcisettings');
  assert.equal(sent.length, 1);
  assert.deepEqual(jsonBody(sent[0]), { deviceid: 9, language: 'en-US',
    settings: { language: { value: 'en-US' }, muteOffVPHCI: { value: 'true' } } });
  assert.deepEqual(both.seen.languageUpdates, ['en-US']);
});

test('a write that fails shows the write error and goes back without the language update', () => {
  const cases = [
    { name: 'refused', options: { replies: { 'trilloapi/devices/sethcisettings': { error: 'the setting is locked' } } },
      code: 1 },
    { name: 'failed on the device', completion: { success: false, ErrorType: 3, ErrorCode: 1 }, code: 1 },
  ];
  for (const item of cases) {
    const page = setUp(JX9, item.options);
    read(page);
    page.runtime.hci.completion = item.completion || {};
    choose(page, 'language', 'en-US');
    choose(page, 'muteOffVPHCI', 'true');
    write(page);
    const l10n = page.window.EngineAPI.localization;
    assert.deepEqual(page.seen.errors, [{ title: 'Writing the settings failed', text: l10n.getErrorString(3, item.code) }],
      item.name);
    assert.deepEqual(page.seen.languageUpdates, [], item.name);
    assert.equal(page.seen.about, 1, item.name);
    assert.equal(isHidden(page, '#specialSettingsPage .special-static'), false, item.name);
    assert.deepEqual(plain(page.window.pageScripts.settings.changedDeviceSettings().settings), {}, item.name);
  }
});

test('cancel drops the special changes without writing and the settings pages do not apply them', () => {
  const page = setUp(TAMSA);
  read(page);
  choose(page, 'vMutePromptInternalParent', 'off');
  page.$('#specialSettingsPage .settings-buttons .settings-cancel').trigger('click');
  page.advance(1000);
  assert.equal(page.sent('trilloapi/devices/sethcisettings').length, 0);
  assert.equal(page.sent('trilloapi/devices/setsettings').length, 0);
  assert.deepEqual(plain(page.window.pageScripts.settings.changedDeviceSettings().settings), {});
  assert.equal(page.seen.about, 1);
  assert.equal(isHidden(page, '#specialSettingsPage .special-static'), false);
  // Apply of the special page never reaches the settings pages' own write either.
  read(page);
  choose(page, 'vMutePromptInternalParent', 'off');
  page.$('#specialSettingsPage .settings-buttons .settings-apply').trigger('click');
  page.advance(1000);
  assert.equal(page.sent('trilloapi/devices/setsettings').length, 0);
  assert.equal(isOpen(page, 'applyHCIsettings'), true);
});

// After a special read the pages hold the read's settings; Cancel on an ordinary page still brings
// that page's own lists back to what the device said for them.
test('Cancel on an ordinary page after a special read restores that page\'s own values', () => {
  for (const device of [JX9, TAMSA]) {
    const page = setUp(device);
    const ordinary = () => page.$('#page-settingsSensorsLink select.device-setting').first();
    assert.equal(ordinary().length, 1, device.productname);
    const said = ordinary().val();
    read(page);
    const other = ordinary().find('option').filter((i, option) => option.value !== said).first().val();
    assert.ok(other !== undefined, device.productname);
    ordinary().prop('disabled', false).val(other).trigger('change');
    page.$('#page-settingsSensorsLink .settings-cancel').prop('disabled', false).trigger('click');
    page.advance(0);
    assert.equal(ordinary().val(), said, device.productname);
  }
});

test('with several devices attached the read dialog warns, and the read goes to the device the pages show', () => {
  const page = setUp(JX9, { attached: [TAMSA, JX9] });
  page.$('#specialSettingsPage .special-continue-read').trigger('click');
  assert.equal(isHidden(page, '#readHCIsettings .special-several-devices'), false);
  page.$('#readHCIsettings .special-read').trigger('click');
  page.advance(0);
  assert.equal(jsonBody(page.sent('trilloapi/devices/gethcisettings')[0]).pid, '0xa311');
});

test('a change on the device shows special settings as read again while other pending changes stay', () => {
  const page = setUp(TAMSA);
  read(page);
  const sensing = page.$('#settingsDeviceForm-4 select').filter((i, element) =>
    element.getAttribute('settingID') === 'audioSensing');
  assert.equal(sensing.val(), 'true');
  choose(page, 'vMutePromptInternalParent', 'off');
  sensing.val('false').trigger('change');
  page.window.TrilloAPI.Changes.forceEvent('deviceSettingChanged');
  page.advance(0);
  assert.equal(page.sent('trilloapi/devices/getsettings').length, 2);
  assert.equal(list(page, 'vMutePromptInternalParent').val(), 'on');
  assert.equal(sensing.val(), 'false');
  // Both changes are still pending.
  assert.deepEqual(Object.keys(plain(page.window.pageScripts.settings.changedDeviceSettings().settings)).sort(),
    ['audioSensing', 'vMutePromptInternalParent']);
});
