// The software settings, the softphone plug-ins and the soundscape theme on the settings pages,
// in a jsdom page that holds those pages' markup, against a table of runtime replies.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, contentFile } = require('./harness');

const PAGES = {
  settingsGeneralLink: '/html/settings-general.html',
  settingsRingtonesLink: '/html/settings-ringtones.html',
  settingsSoftphonesLink: '/html/settings-softphones.html',
  settingsSensorsLink: '/html/settings-sensors.html',
  settingsAuvoraSoundscapingLink: '/html/settings-auvora-soundscaping.html',
};

function bodyOf(file) {
  const match = /<body>([\s\S]*)<\/body>/.exec(contentFile(file));
  return match ? match[1] : contentFile(file);
}

function markup() {
  const pages = Object.entries(PAGES).map(([menuId, file]) => `<div id="page-${menuId}">${bodyOf(file)}</div>`);
  return '<!DOCTYPE html><html><head></head><body>' +
    '<ul id="settingsMenu" class="settings-menu"><li class="hidden">' +
    '<a id="settingsAuvoraSoundscapingLink" data-sett-groupid="10">Soundscaping</a></li></ul>' +
    '<ul><li id="troubleshootIndicator" class="hidden"></li></ul>' +
    pages.join('') + `<div id="dialogs">${contentFile('/html/dialogs.html')}</div></body></html>`;
}

function pref(value, extra = {}) {
  return Object.assign({ value, locked: false, isConstant: false, wireless: false }, extra);
}

function preferences(overrides = {}) {
  return {
    preferences: Object.assign({
      keepLinkUp: pref('false'),
      playGreeting: pref('false'),
      playGreetingFile: pref(''),
      vpip: pref('false'),
      logLevel: pref('low'),
      ringPCAndHS: pref('false'),
      defaultSoftphone: pref('0'),
      mediaPlayerActionCallIncoming: pref('Pause'),
      mediaPlayerActionCallEnded: pref('Play'),
      lockHoldAgent: pref('both'),
      callControl: pref('true'),
      enableSoundscaping: pref('true', { isConstant: true }),
      defaultSoundscapeTheme: pref(''),
      auvoraSoundscapingActivation: pref('false'),
      doffGuard: pref('false', { wireless: true }),
    }, overrides),
  };
}

const SWYX = { id: 2900, enabled: true, locked: false, active: true, version: '1.2.3', canbedefault: true };
const MEDIA = { id: 2200, enabled: true, locked: false, active: false, version: '12', canbedefault: false };

// A device record as the runtime lists it.
const BASE = { id: 1, pid: '0xa1', productname: 'Stavo', isCorded: false, wearingsensor: true, doffGuardSensor: true };

// The page with the software settings set up for `device`; `replies` replace the defaults.
function setUp(replies = {}, device = BASE) {
  const page = loadPage({
    html: markup(),
    scripts: ['/js/vendor/jquery.js', '/js/TrilloAPI/TrilloAPI.js', '/js/TrilloAPI/PageScripts.js',
      '/js/TrilloAPI/SoftwareSettings.js'],
    replies: Object.assign({
      'trilloapi/configuration/getuserpreferences': preferences(),
      'trilloapi/configuration/setuserpreferences': {},
      'trilloapi/configuration/getthemes': ['ocean.wav', 'rain.flac'],
      'trilloapi/plugins/getsoftphonelist': [SWYX, MEDIA],
      'trilloapi/plugins/setpluginstate': {},
      'trilloapi/plugins/GetThirdPartyAppPluginName': [],
      'trilloapi/updates/downloadauvoratheme': { status: 'inProgress' },
      'trilloapi/updates/isAuvoraThemeDownloaded': { result: 'true' },
      'trilloapi/trillo/log': {},
      'trilloapi/devices/isBluetoothAdapter': { value: false },
      'trilloapi/devices/isBluetoothHeadset': { value: false },
      'trilloapi/devices/isLinkra': { value: false },
    }, replies),
  });
  const { window } = page;
  window.pageScripts.state = { deviceOnAboutPage: device, auvoraThemeChangeDisabled: false };
  window.pageScripts.softwareSettings.setup(device);
  page.advance(0);
  return page;
}

// Values made in the page's own realm, as plain values of this one.
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

function choose(page, id, value) {
  page.$('#' + id).val(value).trigger('change');
}

function rowHidden(page, key) {
  return page.$(`[data-software-row="${key}"]`).hasClass('hidden');
}

function optionTexts(page, id) {
  return plain(page.$('#' + id + ' option').map((i, option) => option.textContent).get());
}

test('the preferences reply fills the lists, marks defaults and locks what the runtime locks', () => {
  const page = setUp({
    'trilloapi/configuration/getuserpreferences': preferences({
      logLevel: pref('high', { locked: true }),
      vpip: pref('true', { isConstant: true }),
      ringPCAndHS: pref('true'),
    }),
  });
  const $ = page.$;
  assert.equal($('#logLevel').val(), 'high');
  assert.equal($('#logLevel').prop('disabled'), true);
  assert.equal($('[data-software-row="logLevel"] .software-locked-note').hasClass('hidden'), false);
  assert.equal($('#vpip').val(), 'true');
  assert.equal($('#vpip').prop('disabled'), true);
  assert.equal($('[data-software-row="vpip"] .software-locked-note').hasClass('hidden'), true);
  assert.equal($('#ringPCAndHS').val(), 'true');
  assert.equal($('#ringPCAndHS').prop('disabled'), false);
  // Each list's default option carries the mark; the others do not.
  for (const [id, marked] of [['logLevel', 'Low'], ['keepLinkUp', 'Active only during calls'],
    ['lockHoldAgent', 'Hold the call and lock the computer'], ['mediaPlayerActionCallIncoming', 'Pause'],
    ['defaultSoftphone', 'None']]) {
    const texts = optionTexts(page, id);
    assert.deepEqual(texts.filter((text) => text.endsWith(' \u2022')), [marked + ' \u2022'], id);
  }
  // Nothing has changed yet.
  assert.equal(page.window.pageScripts.softwareSettings.hasChanges(), false);
});

test('rows follow the device: sensors, adapters, greeting family, corded devices and no device', () => {
  const cases = [
    { name: 'base with sensors', device: BASE, hidden: { keepLinkUp: false, lockHoldAgent: false, playGreeting: true } },
    { name: 'no lock sensor', device: Object.assign({}, BASE, { doffGuardSensor: false }), hidden: { lockHoldAgent: true } },
    { name: 'no device', device: null, hidden: { keepLinkUp: true, ringPCAndHS: true, lockHoldAgent: true, vpip: false } },
    { name: 'adapter of the greeting family', device: Object.assign({}, BASE, { pid: '0xa407' }),
      replies: { 'trilloapi/devices/isBluetoothAdapter': { value: true }, 'trilloapi/devices/isLinkra': { value: true } },
      hidden: { keepLinkUp: true, playGreeting: false } },
  ];
  for (const item of cases) {
    const page = setUp(item.replies || {}, item.device);
    for (const [key, hidden] of Object.entries(item.hidden)) {
      assert.equal(rowHidden(page, key), hidden, `${item.name}: ${key}`);
    }
  }
  // A wireless-only preference on a corded device: its row goes.
  const page = setUp({
    'trilloapi/configuration/getuserpreferences': preferences({ logLevel: pref('low', { wireless: true }) }),
  }, Object.assign({}, BASE, { isCorded: true }));
  assert.equal(rowHidden(page, 'logLevel'), true);
  assert.equal(rowHidden(page, 'vpip'), false);
});

test('the greeting file row follows playGreeting and the browse button takes a new file', () => {
  const page = setUp({
    'trilloapi/devices/isLinkra': { value: true },
    'engineapi/browseLocalPlayGreeting': { status: 'success', path: '/home/ada/sounds/hello <b>.wav' },
  });
  const $ = page.$;
  assert.equal(rowHidden(page, 'playGreetingFile'), true);
  choose(page, 'playGreeting', 'true');
  assert.equal(rowHidden(page, 'playGreetingFile'), false);
  assert.equal($('#playGreetingFile').text(), 'No file selected');

  $('#browseBtnPlayGreeting').prop('disabled', false).trigger('click');
  assert.equal($('#playGreetingFile').text(), 'hello <b>.wav');
  assert.equal($('#playGreetingFile b').length, 0);
  assert.equal($('#page-settingsGeneralLink .settings-apply').prop('disabled'), false);

  page.window.pageScripts.softwareSettings.apply();
  page.advance(0);
  const written = page.sent('trilloapi/configuration/setuserpreferences');
  assert.equal(written.length, 1);
  assert.deepEqual(written[0].data, { playGreeting: 'true', playGreetingFile: '/home/ada/sounds/hello <b>.wav' });
});

test('a cancelled file choice changes nothing', () => {
  const page = setUp({
    'trilloapi/devices/isLinkra': { value: true },
    'engineapi/browseLocalPlayGreeting': { status: 'canceled' },
  });
  page.$('#browseBtnPlayGreeting').prop('disabled', false).trigger('click');
  assert.equal(page.window.pageScripts.softwareSettings.hasChanges(), false);
});

test('the media player action on incoming calls also writes the one for ended calls', () => {
  for (const [incoming, ended] of [['Pause', 'Play'], ['DoNothing', 'DoNothing']]) {
    const page = setUp({
      'trilloapi/configuration/getuserpreferences': preferences({ mediaPlayerActionCallIncoming: pref('DoNothing') }),
    });
    choose(page, 'mediaPlayerActionCallIncoming', incoming);
    let done = 0;
    page.window.pageScripts.softwareSettings.apply(() => { done += 1; });
    page.advance(0);
    assert.deepEqual(page.sent('trilloapi/configuration/setuserpreferences').map((request) => request.data),
      [{ mediaPlayerActionCallIncoming: incoming, mediaPlayerActionCallEnded: ended }]);
    assert.equal(done, 1);
    // The preferences are read again after the write; no plug-in write was due.
    assert.equal(page.sent('trilloapi/configuration/getuserpreferences').length, 2);
    assert.equal(page.sent('trilloapi/plugins/setpluginstate').length, 0);
    assert.equal(page.window.pageScripts.softwareSettings.hasChanges(), false);
  }
});

test('keeping the link up switches audio sensing off unless the device holds it locked', () => {
  for (const locked of [false, true]) {
    const page = setUp();
    const changed = { deviceid: 1, settings: {} };
    page.window.pageScripts.settings = {
      currentDeviceSettings: () => ({ deviceid: 1, settings: { audioSensing: { value: 'true', locked } } }),
      changedDeviceSettings: () => changed,
    };
    page.$('#page-settingsGeneralLink').append('<select settingID="audioSensing"><option value="true"></option>' +
      '<option value="false"></option></select>');
    page.$('[settingID="audioSensing"]').val('true');
    choose(page, 'keepLinkUp', 'true');
    assert.deepEqual(plain(changed.settings), locked ? {} : { audioSensing: { value: 'false' } }, `locked ${locked}`);
    assert.equal(page.$('[settingID="audioSensing"]').val(), locked ? 'true' : 'false');
  }
});

test('a locked preference keeps its value when another rule of the pages sets it', () => {
  const page = setUp({
    'trilloapi/configuration/getuserpreferences': preferences({ keepLinkUp: pref('true', { locked: true }) }),
  });
  const software = page.window.pageScripts.softwareSettings;
  // As the audio-sensing rule of the device settings does it.
  page.$('#keepLinkUp').val('false').trigger('change');
  assert.equal(page.$('#keepLinkUp').val(), 'true');
  assert.equal(software.setPreference('keepLinkUp', 'false'), false);
  assert.equal(software.hasChanges(), false);
  assert.equal(software.setPreference('vpip', 'true'), true);
  assert.equal(page.$('#vpip').val(), 'true');
  assert.equal(software.hasChanges(), true);
});

test('the plug-in list: call control, locked plug-ins, default choices and names as text', () => {
  const plugins = [
    SWYX,
    MEDIA,
    { id: 3100, enabled: false, locked: true, active: false, version: '9', canbedefault: true },
    { id: 4400, enabled: false, locked: false, active: true, version: '<img src=x onerror=alert(1)>', canbedefault: true },
  ];
  for (const callControl of ['true', 'false']) {
    const page = setUp({
      'trilloapi/plugins/getsoftphonelist': plugins,
      'trilloapi/configuration/getuserpreferences': preferences({ callControl: pref(callControl), defaultSoftphone: pref('2900') }),
      'trilloapi/plugins/GetThirdPartyAppPluginName': [{ pluginId: 7, name: '<img src=x onerror=alert(2)>' }],
    });
    const $ = page.$;
    const rows = $('.software-plugin-row').filter((i, row) => !row.classList.contains('hidden'));
    assert.deepEqual(plain(rows.map((i, row) => row.getAttribute('data-plugin-id')).get()), ['2900', '2200', '4400']);
    const checks = plain($('.software-plugin-check').map((i, box) => ({ id: box.getAttribute('data-plugin-id'),
      checked: box.checked, disabled: box.disabled })).get());
    const on = callControl === 'true';
    assert.deepEqual(checks, [
      { id: '2900', checked: on, disabled: !on },
      { id: '2200', checked: on, disabled: !on },
      { id: '3100', checked: false, disabled: true },
      { id: '4400', checked: false, disabled: !on },
    ], `callControl ${callControl}`);
    // Softphones that can be the default, except the locked and switched-off one.
    assert.deepEqual(plain($('#defaultSoftphone option').map((i, option) => option.value).get()), ['0', '2900', '4400']);
    assert.equal($('#defaultSoftphone').val(), '2900');
    assert.equal(rowHidden(page, 'defaultSoftphone'), false);
    // Only the active and enabled plug-in is marked active.
    assert.equal($('.software-plugin-row[data-plugin-id="2900"] .software-plugin-active').length, 1);
    assert.equal($('.software-plugin-row[data-plugin-id="4400"] .software-plugin-active').length, 0);
    // Texts from the runtime stay text.
    assert.equal($('.software-plugin-row[data-plugin-id="4400"] .software-plugin-version').text(),
      '<img src=x onerror=alert(1)>');
    assert.equal($('.software-third-party-name').text(), '<img src=x onerror=alert(2)>');
    assert.equal($('.software-settings img').length, 0);
    assert.equal($('.software-third-party').hasClass('hidden'), false);
    // Call control off is the troubleshooting mode, which the shell's indicator shows.
    assert.equal($('#troubleshootIndicator').hasClass('hidden'), on);
  }
});

test('with no softphone to choose the default softphone row and empty tables are hidden', () => {
  const page = setUp({ 'trilloapi/plugins/getsoftphonelist': [MEDIA] });
  assert.equal(rowHidden(page, 'defaultSoftphone'), true);
  assert.equal(page.$('.software-plugins').hasClass('hidden'), false);
  assert.equal(page.$('.software-third-party').hasClass('hidden'), true);

  const none = setUp({ 'trilloapi/plugins/getsoftphonelist': [] });
  assert.equal(none.$('.software-plugins').hasClass('hidden'), true);
});

test('switching a plug-in and the default softphone writes both on apply', () => {
  const page = setUp();
  const $ = page.$;
  $('.software-plugin-check[data-plugin-id="2900"]').prop('checked', false).trigger('change');
  choose(page, 'defaultSoftphone', '2900');
  assert.equal($('#page-settingsSoftphonesLink .settings-apply').prop('disabled'), false);
  assert.equal($('#page-settingsAuvoraSoundscapingLink .settings-apply').prop('disabled'), true);
  // A preferences reply that arrives meanwhile keeps showing the pending choices.
  page.window.TrilloAPI.Changes.forceEvent('userConfigChanged');
  page.advance(0);
  assert.equal($('#defaultSoftphone').val(), '2900');
  assert.equal($('.software-plugin-check[data-plugin-id="2900"]').prop('checked'), false);

  page.window.pageScripts.softwareSettings.apply();
  page.advance(0);
  assert.deepEqual(page.sent('trilloapi/plugins/setpluginstate').map((request) => request.data), [{ 2900: 'false' }]);
  assert.deepEqual(page.sent('trilloapi/configuration/setuserpreferences').map((request) => request.data),
    [{ defaultSoftphone: '2900' }]);
  assert.equal(page.sent('trilloapi/plugins/getsoftphonelist').length, 2);
});

test('cancel drops pending changes and shows the runtime values again', () => {
  const page = setUp();
  const $ = page.$;
  choose(page, 'logLevel', 'verbose');
  $('.software-plugin-check[data-plugin-id="2200"]').prop('checked', false).trigger('change');
  assert.equal(page.window.pageScripts.softwareSettings.hasChanges(), true);

  page.window.pageScripts.softwareSettings.cancel();
  page.advance(0);
  assert.equal(page.window.pageScripts.softwareSettings.hasChanges(), false);
  assert.equal($('#logLevel').val(), 'low');
  assert.equal($('.software-plugin-check[data-plugin-id="2200"]').prop('checked'), true);
  assert.equal(page.sent('trilloapi/plugins/getsoftphonelist').length, 2);
  page.window.pageScripts.softwareSettings.apply();
  page.advance(0);
  assert.equal(page.sent('trilloapi/configuration/setuserpreferences').length, 0);
  assert.equal(page.sent('trilloapi/plugins/setpluginstate').length, 0);
});

test('a new soundscape theme starts one download and the list waits for its end', () => {
  const page = setUp({
    'trilloapi/configuration/getuserpreferences': preferences({ defaultSoundscapeTheme: pref('ocean.wav') }),
  });
  const $ = page.$;
  const downloads = () => page.sent('trilloapi/updates/downloadauvoratheme');
  assert.equal(downloads().length, 1);
  assert.equal(downloads()[0].data.theme, 'ocean.wav');
  assert.match(downloads()[0].data.id, /^AUVORA_\d+$/);
  assert.equal($('#defaultSoundscapeTheme').prop('disabled'), true);
  assert.deepEqual(optionTexts(page, 'defaultSoundscapeTheme'), ['ocean.wav', 'rain.flac']);

  page.window.TrilloAPI.Changes.forceEvent('auvoraThemeDownloadDone');
  assert.equal($('#defaultSoundscapeTheme').prop('disabled'), false);
  // The same theme again: no download.
  page.window.TrilloAPI.Changes.forceEvent('userConfigChanged');
  page.advance(0);
  assert.equal(downloads().length, 1);

  // The user picks another theme: Apply writes it and downloads it; a failure frees the list.
  choose(page, 'defaultSoundscapeTheme', 'rain.flac');
  page.replies.set('trilloapi/configuration/getuserpreferences',
    preferences({ defaultSoundscapeTheme: pref('rain.flac') }));
  page.window.pageScripts.softwareSettings.apply();
  page.advance(0);
  assert.deepEqual(downloads().map((request) => request.data.theme), ['ocean.wav', 'rain.flac']);
  assert.equal($('#defaultSoundscapeTheme').prop('disabled'), true);
  page.window.TrilloAPI.Changes.forceEvent('auvoraThemeDownloadFailed');
  assert.equal($('#defaultSoundscapeTheme').prop('disabled'), false);
});

test('the downloaded check: a known theme is asked once, a missing one is downloaded, failures free the list', () => {
  const cases = [
    { checked: 'true', download: { status: 'inProgress' }, downloads: 0, disabled: false },
    { checked: 'false', download: { status: 'inProgress' }, downloads: 1, disabled: true },
    { checked: 'false', download: { status: 'invalidConfig' }, downloads: 1, disabled: false },
    { checked: undefined, download: { status: 'inProgress' }, downloads: 0, disabled: false },
  ];
  for (const item of cases) {
    let downloads = 0;
    const page = setUp({
      'trilloapi/configuration/getuserpreferences': preferences({ defaultSoundscapeTheme: pref('rain.flac') }),
      'trilloapi/updates/downloadauvoratheme': () => (++downloads === 1 ? { status: 'inProgress' } : item.download),
      'trilloapi/updates/isAuvoraThemeDownloaded': item.checked === undefined ? undefined : { result: item.checked },
    });
    const label = JSON.stringify(item);
    // The first reply downloads its theme; no check while that runs.
    assert.equal(downloads, 1, label);
    assert.equal(page.sent('trilloapi/updates/isAuvoraThemeDownloaded').length, 0, label);
    page.window.TrilloAPI.Changes.forceEvent('auvoraThemeDownloadDone');
    page.window.TrilloAPI.Changes.forceEvent('userConfigChanged');
    page.advance(0);
    assert.equal(page.sent('trilloapi/updates/isAuvoraThemeDownloaded').length, 1, label);
    assert.equal(downloads - 1, item.downloads, label);
    assert.equal(page.$('#defaultSoundscapeTheme').prop('disabled'), item.disabled, label);
    if (item.checked === 'true') {
      page.window.TrilloAPI.Changes.forceEvent('userConfigChanged');
      page.advance(0);
      assert.equal(page.sent('trilloapi/updates/isAuvoraThemeDownloaded').length, 1, 'remembered');
    }
  }
});

test('the soundscape menu entry needs a device with settings on that page and the soundscape offered', () => {
  const cases = [
    [BASE, 'true', true, true], [BASE, 'false', true, false], [null, 'true', true, false], [BASE, 'true', false, false],
  ];
  for (const [device, offered, deviceSettings, shown] of cases) {
    const page = setUp({
      'trilloapi/configuration/getuserpreferences': preferences({ enableSoundscaping: pref(offered) }),
    }, device);
    const label = `${offered} ${!!device} ${deviceSettings}`;
    const entryHidden = () => page.$('#settingsAuvoraSoundscapingLink').parent().hasClass('hidden');
    // The device's rows come after the preferences, as the settings pages build them.
    assert.equal(entryHidden(), true, label);
    if (deviceSettings) page.$('#settingsDeviceForm-10').append('<div class="row settings-row"></div>');
    page.window.pageScripts.showSettingsGroupEntries(10, true);
    assert.equal(entryHidden(), !shown, label);
    // And a later preferences read keeps the device's half.
    page.window.pageScripts.softwareSettings.readPreferences();
    page.advance(0);
    assert.equal(entryHidden(), !shown, label);
  }
});
