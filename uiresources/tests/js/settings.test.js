'use strict';

// The settings pages' script on its own pages and dialogs, with the shell, the strings and the
// neighbouring scripts stood in for, against a small simulated device: the rows it builds, the
// rules between settings, and what Apply, Cancel, the tone preview and Restore Defaults send.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, contentFile, jsonBody } = require('./harness.js');

const STRINGS = {
  settingLockedFromServer: 'Managed by your administrator',
  settingsAppliedDlgDesc: 'Applied.',
  settingsAppliedDlgDescRestart: 'Applied. Restart the headset.',
  writtingSettingsFailed: 'Writing failed',
  learnMoreLink: 'Learn more',
  ringNoteDescription: 'Takes effect with the next call.',
  connectViaUSB1: 'Connect by USB.',
};

const on = [{ value: 'true', text: 'On' }, { value: 'false', text: 'Off' }];
function options(...values) {
  return values.map((value) => ({ value, text: 'T:' + value }));
}
function setting(groupID, id, templateType, values, extra = {}) {
  return Object.assign({ groupID, id, templateType, title: 'Title ' + id, description: 'About ' + id, values }, extra);
}

// A profile with one example of each kind of row and rule.
const PROFILE = [
  setting(1, 'muteAlertMode', 'Combobox2', options('timed', 'voiceActivated', 'off')),
  setting(1, 'muteAlert', 'Combobox2-second', options('off', 'timed', 'voiceAudible')),
  setting(1, 'muteReminderFrequency', 'Combobox2-second-alt', options('15', '30', '60')),
  setting(1, 'vMuteAlertInternalParent', 'Combobox', options('timed', 'voiceActivated', 'off')),
  setting(1, 'vMuteAlertInternalValue', 'Combobox', options('15', '30', 'voiceActivated')),
  setting(2, 'ringToneVoip', 'Combobox3', options('sound1', 'sound2', 'sound3', 'off'), { titleNote: 'ringNote' }),
  setting(2, 'ringToneVolumeVoip', 'Combobox3-second', options('off', 'low', 'standard')),
  setting(2, 'ringToneMobile', 'Combobox4', options('sound1', 'sound2')),
  setting(4, 'wearingStateSensorEnabled', 'Combobox', on),
  setting(4, 'autoAnswerOnDon', 'Combobox', on),
  setting(4, 'activeCallAudioOnDoff', 'Combobox', options('doNothing', 'transferAudioToMobile', 'muteMic')),
  setting(4, 'autoPauseMedia', 'Combobox', on),
  setting(6, 'twa', 'Combobox', options('off', '85db', '80db')),
  setting(6, 'twaPeriod', 'Combobox', options('off', '2', '4')),
  setting(6, 'vAntiStartle', 'ComboboxWithLearnMore', options('off', 'simple', 'enhanced')),
  setting(7, 'language', 'Combobox', options('en-US', 'de-DE')),
];

// The device as the runtime reports it (ringToneMobile it does not have; hushWall is not in the
// profile).
function deviceModel() {
  const entry = (value, more = {}) => Object.assign({ value, locked: false, isConstant: false, isWireless: false,
    hidden: false, parent: '', children: [] }, more);
  const model = {
    muteAlertMode: entry('timed', { children: ['muteAlert', 'muteReminderFrequency'] }),
    muteAlert: entry('timed', { parent: 'muteAlertMode', children: ['muteReminderFrequency'] }),
    muteReminderFrequency: entry('30', { parent: 'muteAlert' }),
    vMuteAlertInternalParent: entry('timed', { children: ['vMuteAlertInternalValue'] }),
    vMuteAlertInternalValue: entry('30', { parent: 'vMuteAlertInternalParent' }),
    ringToneVoip: entry('sound1'),
    ringToneVolumeVoip: entry('standard'),
    wearingStateSensorEnabled: entry('true', { children: ['autoAnswerOnDon', 'activeCallAudioOnDoff', 'autoPauseMedia'] }),
    autoAnswerOnDon: entry('true', { parent: 'wearingStateSensorEnabled' }),
    activeCallAudioOnDoff: entry('muteMic', { parent: 'wearingStateSensorEnabled' }),
    autoPauseMedia: entry('true', { parent: 'wearingStateSensorEnabled', locked: true }),
    twa: entry('85db', { children: ['twaPeriod'] }),
    twaPeriod: entry('4', { parent: 'twa' }),
    vAntiStartle: entry('off'),
    language: entry('en-US'),
    hushWall: entry('true'),
  };
  for (const [id, value] of Object.entries(model)) value.name = id;
  return model;
}

function pageMarkup(file) {
  return contentFile('/html/' + file).replace(/^[\s\S]*<body>|<\/body>[\s\S]*$/g, '');
}

function settingsDialogs() {
  const dialogs = contentFile('/html/dialogs.html');
  return dialogs.slice(dialogs.indexOf('<!-- settings dialogs -->'), dialogs.indexOf('<!-- end settings dialogs -->'));
}

const PAGES = [['settingsGeneralLink', 'settings-general.html', 1], ['settingsRingtonesLink', 'settings-ringtones.html', 2],
  ['settingsSensorsLink', 'settings-sensors.html', 4], ['settingsWirelessLink', 'settings-wireless.html', 5],
  ['settingsAdvancedLink', 'settings-advanced.html', 6], ['settingsLanguageLink', 'settings-language.html', 7],
  ['settingsAuvoraSoundscapingLink', 'settings-auvora-soundscaping.html', 10]];

const DEVICE = { id: 7, pid: '0xa201', productname: 'Halden <img src=x onerror="window.hacked=1">', isCorded: false,
  parentDevice: 0, childDevice: 0 };

// The pages loaded as the shell loads them, then settingsLoaded(device, true) and the first read.
function settingsPage({ device = DEVICE, model = deviceModel(), replies = {}, software = false, profile = PROFILE,
  soundscape = false } = {}) {
  // The entries as the page loader leaves them: shown.
  const menu = '<ul id="settingsMenu">' + PAGES.map(([menuId, , group]) =>
    `<li><a id="${menuId}" data-sett-groupid="${group}">m</a></li>`).join('') +
    '<li><a id="restoreDefaultsLink">r</a></li><li><a id="clearDeviceListLink">c</a></li></ul>' +
    '<select id="keepLinkUp">' +
    '<option value="true">a</option><option value="false">b</option></select>';
  const containers = PAGES.map(([menuId, file]) => `<div id="page-${menuId}">${pageMarkup(file)}</div>`).join('');
  const html = `<!DOCTYPE html><html><body>${menu}${containers}<div id="dialogs">${settingsDialogs()}</div></body></html>`;
  const page = loadPage({
    html,
    scripts: ['/js/vendor/jquery.js', '/js/TrilloAPI/TrilloAPI.js', '/js/TrilloAPI/PageScripts.js',
      '/js/TrilloAPI/SettingsPageScripts.js'],
    replies: Object.assign({
      'trilloapi/devices/getsettings': (request) => {
        const settings = {};
        // hushWall is reported unasked.
        for (const id of Object.keys(jsonBody(request).settings || {}).concat(['hushWall'])) {
          if (page.model[id]) settings[id] = JSON.parse(JSON.stringify(page.model[id]));
        }
        return { deviceid: device && device.id, settings };
      },
      'trilloapi/devices/getsettingbyid': (request) => ({ setting: page.model[request.data.setID] }),
      'trilloapi/devices/setsettings': { shouldRestart: false },
      'trilloapi/devices/filterOptions': (request) => ({ settingId: request.data.settingId, values: [{ value: 'de-DE' }] }),
      'trilloapi/devices/getdefaultsetting': (request) => ({ settingId: request.data.settingname,
        settingValue: request.data.settingname === 'twa' ? 'off' : '' }),
      'trilloapi/devices/enablelanguagedropdownonui': { deviceHasLanguageChangeSupport: true },
      'trilloapi/devices/restoredefaults': {},
      'trilloapi/devices/playtone': {},
      'trilloapi/devices/getplaying': { toneplaying: false },
      'trilloapi/trillo/log': {},
      'trilloapi/changes/modules': {},
    }, replies),
  });
  page.model = model;
  const w = page.window;
  page.opened = [];
  page.calls = [];
  w.EngineAPI.localization = {
    getStringByID: (key) => STRINGS[key],
    getSettings: () => profile,
    getDeviceData: () => ({ settingsProfileID: '4', isRestoreDefaults: 'true', canClearDeviceList: 'false' }),
    groupExsists: () => false,
    getErrorString: (type, code) => `error ${type}/${code}`,
  };
  w.pageScripts.state = { isMassDfu: false, deviceOnAboutPage: device };
  w.pageScripts.MAX_INPUTS_WITH_ONE_BUTTONS_SET = 4;
  w.pageScripts.openDialog = (id, onOpened) => {
    page.opened.push(id);
    if (onOpened) onOpened();
  };
  w.pageScripts.closeDialog = (id, onClosed) => {
    page.opened.push('closed ' + id);
    if (onClosed) onClosed();
  };
  w.pageScripts.showError = (title, text) => page.calls.push(['showError', title, text]);
  w.pageScripts.softwareSettings = {
    setup: () => page.calls.push(['setup']),
    hasChanges: () => software,
    apply: (done) => {
      page.calls.push(['software apply']);
      if (done) page.softwareDone = done;  // answered when the test says
    },
    cancel: () => page.calls.push(['software cancel']),
    readPreferences: () => page.calls.push(['readPreferences']),
    soundscapeEnabled: () => soundscape,
  };
  w.pageScripts.updates = {
    canGoOverTheAir: () => false,
    showPrerequisitesError: (reply) => page.calls.push(['prerequisites', reply.ErrorCode]),
    openLanguageConfirmation: (update) => page.calls.push(['language', JSON.parse(JSON.stringify(update))]),
  };
  w.pageScripts.settingsLoaded(device, true);
  page.advance(0);
  page.list = (id) => page.$('select.device-setting').filter((i, el) => el.getAttribute('settingid') === id);
  page.row = (id) => page.list(id).closest('.settings-row');
  page.choose = (id, value) => {
    page.list(id).val(value).trigger('change');
    page.advance(0);
  };
  page.hidden = (element) => page.$(element).is('.hidden') || page.$(element).parents('.hidden').length > 0;
  page.changed = () => JSON.parse(JSON.stringify(w.pageScripts.settings.changedDeviceSettings().settings));
  return page;
}

test('rows follow the profile: templates, values, notes, menu entries; device texts stay text', () => {
  const page = settingsPage();
  const $ = page.$;
  // The device's name as text in every page.
  assert.equal($('#deviceLabel-1').text(), DEVICE.productname);
  assert.equal($('img[src=x]').length, 0);
  // The mute reminder's three lists share one row, in the profile's order.
  const row = page.row('muteAlertMode');
  assert.deepEqual(Array.from(row.find('select'), (el) => el.getAttribute('settingid')),
    ['muteAlertMode', 'muteAlert', 'muteReminderFrequency']);
  // The ringtone row: a list with its preview button and the volume beside it.
  const ring = page.row('ringToneVoip');
  assert.equal(ring.find('.tone-preview').length, 1);
  assert.equal(page.row('ringToneVolumeVoip')[0], ring[0]);
  assert.equal(page.list('ringToneVolumeVoip').val(), 'standard');
  assert.ok(ring.find('.settings-title').hasClass('ringNote'));
  assert.equal(ring.find('.setting-note').text(), STRINGS.ringNoteDescription);
  assert.equal(page.list('ringToneVoip').find('option').first().attr('dtext'), 'T:sound1');
  // A setting the device does not report gets no row; one the profile lacks is logged.
  assert.equal(page.list('ringToneMobile').length, 0);
  assert.ok(page.sent('trilloapi/trillo/log').some((r) => r.data.severity === 'debug' &&
    r.data.message === 'Non-localized setting found: hushWall, in profile 4'));
  // Lists are enabled after the read, but a locked one shows the note and stays disabled.
  assert.equal(page.list('twa').prop('disabled'), false);
  assert.equal(page.list('autoPauseMedia').prop('disabled'), true);
  assert.equal(page.hidden(page.row('autoPauseMedia').find('.setting-locked-note')), false);
  assert.equal(page.row('autoPauseMedia').find('.setting-locked-note').text(), STRINGS.settingLockedFromServer);
  assert.equal(page.hidden(page.row('twa').find('.setting-locked-note')), true);
  // The device's default option carries the mark.
  assert.equal(page.list('twa').find('option[value=off]').text(), 'T:off \u2022');
  // Menu entries: a group with rows is offered, the empty one is not and shows its empty text.
  assert.equal(page.hidden('#settingsAdvancedLink'), false);
  assert.equal(page.hidden('#settingsWirelessLink'), true);
  assert.equal(page.hidden('#page-settingsWirelessLink .settings-empty-group'), false);
  assert.equal(page.hidden('#page-settingsAdvancedLink .settings-empty-group'), true);
  // The language's options are those the device supports.
  assert.deepEqual(Array.from(page.list('language').find('option'), (el) => el.value), ['de-DE']);
  // The learn-more link opens its dialog.
  page.row('vAntiStartle').find('a.learn-more').trigger('click');
  assert.deepEqual(page.opened, ['antiStartleLearnMore']);
  // More than four inputs on a page show the top buttons (five lists on General, two on Ringtones).
  assert.equal(page.hidden('#page-settingsGeneralLink .settings-top-buttons'), false);
  assert.equal(page.hidden('#page-settingsRingtonesLink .settings-top-buttons'), true);
  const request = jsonBody(page.sent('trilloapi/devices/getsettings')[0]);
  assert.equal(request.deviceid, 7);
  assert.deepEqual(request.settings.twa, { value: 'off', locked: false, isConstant: false, isWireless: false });
});

test('switching the wearing sensor off shows its children off and disabled; on reads them again', () => {
  const page = settingsPage();
  page.choose('wearingStateSensorEnabled', 'false');
  assert.equal(page.list('autoAnswerOnDon').val(), 'false');
  assert.equal(page.list('activeCallAudioOnDoff').val(), 'doNothing');
  assert.equal(page.list('autoAnswerOnDon').prop('disabled'), true);
  assert.equal(page.list('activeCallAudioOnDoff').prop('disabled'), true);
  // The locked child keeps its value.
  assert.equal(page.list('autoPauseMedia').val(), 'true');
  assert.deepEqual(page.changed(), { wearingStateSensorEnabled: { value: 'false' } });
  assert.equal(page.$('#page-settingsSensorsLink .settings-apply').first().prop('disabled'), false);
  assert.equal(page.$('#page-settingsGeneralLink .settings-apply').first().prop('disabled'), true);

  page.model.autoAnswerOnDon.value = 'false';
  const reads = page.sent('trilloapi/devices/getsettingbyid').length;
  page.choose('wearingStateSensorEnabled', 'true');
  assert.deepEqual(page.sent('trilloapi/devices/getsettingbyid').slice(reads).map((r) => r.data.setID),
    ['autoAnswerOnDon', 'activeCallAudioOnDoff']);
  assert.equal(page.list('autoAnswerOnDon').val(), 'false');
  assert.equal(page.list('activeCallAudioOnDoff').val(), 'muteMic');
  assert.equal(page.list('activeCallAudioOnDoff').prop('disabled'), false);
});

test('a child read that answers after the sensor went off again leaves the child off and disabled', () => {
  const page = settingsPage();
  page.choose('wearingStateSensorEnabled', 'false');
  // On and off again before the device answers the reads that switching on started.
  const reads = page.sent('trilloapi/devices/getsettingbyid').length;
  page.list('wearingStateSensorEnabled').val('true').trigger('change');
  page.list('wearingStateSensorEnabled').val('false').trigger('change');
  page.advance(0);
  assert.equal(page.sent('trilloapi/devices/getsettingbyid').length - reads, 2);
  assert.equal(page.list('autoAnswerOnDon').val(), 'false');
  assert.equal(page.list('autoAnswerOnDon').prop('disabled'), true);
  assert.equal(page.list('activeCallAudioOnDoff').val(), 'doNothing');
  assert.equal(page.list('activeCallAudioOnDoff').prop('disabled'), true);
});

test('parent settings switch their children by the rules', () => {
  const cases = [
    { parent: 'twa', value: 'off', child: 'twaPeriod', shown: false, changed: { twaPeriod: '4' } },
    { parent: 'twa', value: '80db', child: 'twaPeriod', shown: true, changed: { twaPeriod: '4' } },
    { parent: 'vMuteAlertInternalParent', value: 'voiceActivated', child: 'vMuteAlertInternalValue', shown: true,
      childValue: 'voiceActivated', disabled: true, mark: true, changed: { vMuteAlertInternalValue: 'voiceActivated' } },
    { parent: 'vMuteAlertInternalParent', value: 'off', child: 'vMuteAlertInternalValue', shown: false },
    { parent: 'muteAlertMode', value: 'off', child: 'muteReminderFrequency', shown: false, disabled: true },
    { parent: 'muteAlert', value: 'voiceAudible', child: 'muteReminderFrequency', shown: false },
  ];
  for (const c of cases) {
    const page = settingsPage();
    page.choose(c.parent, c.value);
    const child = page.list(c.child);
    const name = `${c.parent} ${c.value}`;
    assert.equal(!page.hidden(child), c.shown, name + ': shown');
    // A child sharing its parent's row is hidden on its own: the parent stays.
    assert.equal(page.hidden(page.list(c.parent)), false, name + ': parent shown');
    if (c.childValue) assert.equal(child.val(), c.childValue, name);
    if (c.disabled !== undefined) assert.equal(child.prop('disabled'), c.disabled, name + ': disabled');
    if (c.mark) assert.equal(child.find('option[value=voiceActivated]').text(), 'T:voiceActivated \u2022', name);
    const expected = Object.assign({ [c.parent]: c.value }, c.changed || {});
    const changed = page.changed();
    for (const [id, value] of Object.entries(expected)) assert.equal(changed[id] && changed[id].value, value, name + ' ' + id);
  }

  // Back to "timed": the value list is enabled again, its mark gone, and both are written together.
  const page = settingsPage();
  page.choose('vMuteAlertInternalParent', 'voiceActivated');
  page.choose('vMuteAlertInternalParent', 'timed');
  assert.equal(page.list('vMuteAlertInternalValue').prop('disabled'), false);
  assert.equal(page.list('vMuteAlertInternalValue').find('option[value=voiceActivated]').text(), 'T:voiceActivated');
  const fresh = settingsPage();
  fresh.choose('vMuteAlertInternalValue', '15');
  assert.deepEqual(fresh.changed(), { vMuteAlertInternalValue: { value: '15' }, vMuteAlertInternalParent: { value: 'timed' } });
});

test('a pending change survives a change on the device; other settings show the device\'s values', () => {
  const page = settingsPage();
  page.choose('ringToneVoip', 'sound2');
  page.model.twa.value = 'off';
  page.model.ringToneVoip.value = 'sound3';
  page.window.TrilloAPI.Changes.forceEvent('deviceSettingChanged');
  page.advance(0);
  assert.equal(page.list('ringToneVoip').val(), 'sound2');
  assert.equal(page.list('twa').val(), 'off');
  assert.equal(page.hidden(page.row('twaPeriod')), true);
  assert.equal(page.hidden('.settings-wait'), true);
  assert.equal(page.$('#page-settingsRingtonesLink .settings-apply').first().prop('disabled'), false);
  assert.equal(page.window.pageScripts.settings.currentDeviceSettings().settings.ringToneVoip.value, 'sound3');
});

test('Apply writes the device\'s changes, reads them back and says whether to restart', () => {
  const cases = [
    { name: 'restart', reply: { shouldRestart: true }, text: STRINGS.settingsAppliedDlgDescRestart },
    { name: 'no restart', reply: { shouldRestart: false }, text: STRINGS.settingsAppliedDlgDesc },
    { name: 'refused', reply: { error: 'the setting ringToneVoip is locked' }, error: true },
  ];
  for (const c of cases) {
    const page = settingsPage({ replies: { 'trilloapi/devices/setsettings': c.reply } });
    page.choose('ringToneVoip', 'sound2');
    const reads = page.sent('trilloapi/devices/getsettings').length;
    page.$('#page-settingsRingtonesLink .settings-apply').last().trigger('click');
    page.advance(0);
    const written = page.sent('trilloapi/devices/setsettings');
    assert.equal(written.length, 1, c.name);
    assert.deepEqual(jsonBody(written[0]), { deviceid: 7, settings: { ringToneVoip: { value: 'sound2' } } }, c.name);
    assert.equal(page.sent('trilloapi/devices/getsettings').length, reads + 1, c.name + ': read again');
    assert.equal(page.list('ringToneVoip').val(), 'sound1', c.name + ': the device\'s value');
    assert.deepEqual(page.changed(), {}, c.name);
    assert.equal(page.$('.settings-apply:enabled, .settings-cancel:enabled').length, 0, c.name);
    if (c.error) {
      const shown = page.calls.find((call) => call[0] === 'showError');
      assert.equal(shown[1], 'Writing failed', c.name);
      assert.equal(page.window.jQuery(shown[2]).text(), c.reply.error, c.name);
      assert.equal(page.opened.includes('settingsApplied'), false, c.name);
    } else {
      assert.deepEqual(page.opened, ['settingsApplied'], c.name);
      assert.equal(page.$('#settingsApplied .settings-applied-text').text(), c.text, c.name);
    }
  }

  // Only a software setting changed: no device write.
  const software = settingsPage({ software: true });
  software.window.pageScripts.settings.enableApplyCancel(software.$('#page-settingsGeneralLink'));
  software.$('#page-settingsGeneralLink .settings-apply').last().trigger('click');
  software.advance(0);
  assert.equal(software.sent('trilloapi/devices/setsettings').length, 0);
  assert.ok(software.calls.some((call) => call[0] === 'software apply'));
  assert.deepEqual(software.opened, [], 'nothing is said before the runtime has answered');
  software.softwareDone([]);
  assert.deepEqual(software.opened, ['settingsApplied']);

  // The runtime refused the software write: what it said is shown, nothing claims success.
  const refused = settingsPage({ software: true });
  refused.window.pageScripts.settings.enableApplyCancel(refused.$('#page-settingsGeneralLink'));
  refused.$('#page-settingsGeneralLink .settings-apply').last().trigger('click');
  refused.advance(0);
  refused.softwareDone(['the user configuration could not be saved: <b>disk full</b>']);
  const shown = refused.calls.find((call) => call[0] === 'showError');
  assert.equal(shown[1], 'Writing failed');
  assert.equal(refused.window.jQuery(shown[2]).text(), 'the user configuration could not be saved: <b>disk full</b>');
  assert.equal(refused.opened.includes('settingsApplied'), false);
});

test('a language from firmware goes to the update flow instead of the device write', () => {
  const device = Object.assign({}, DEVICE, { isDfuLanguage: true });
  const offered = settingsPage({ device, replies: {
    'trilloapi/updates/getupdate': { id: 'LANG-A201', path: '/u/lang.zip', updateType: 'utFirmware' },
    'trilloapi/updates/checkPrerequisites': { status: 'ok' },
  } });
  offered.list('language').append('<option value="en-US">en</option>');
  offered.choose('language', 'en-US');
  offered.$('#page-settingsLanguageLink .settings-apply').last().trigger('click');
  offered.advance(0);
  assert.equal(offered.sent('trilloapi/devices/setsettings').length, 0);
  assert.equal(offered.sent('trilloapi/updates/checkPrerequisites')[0].data.pid, 'a201');
  assert.deepEqual(offered.calls.find((call) => call[0] === 'language'), ['language', { id: 'LANG-A201',
    path: '/u/lang.zip', updateType: 'utFirmware', nextComponent: 0, dfuparamLang: 'en-US', isLngChange: true }]);
  assert.equal(offered.opened.includes('settingsApplied'), false);

  const model = deviceModel();
  model.language.value = 'de-DE';
  const none = settingsPage({ device, model, replies: { 'trilloapi/updates/getupdate': { ErrorType: 0, ErrorCode: 10 },
    'trilloapi/updates/checkforupdates': {} } });
  none.list('language').append('<option value="en-US">en</option>');
  none.choose('language', 'en-US');
  none.$('#page-settingsLanguageLink .settings-apply').last().trigger('click');
  none.advance(0);
  assert.equal(none.sent('trilloapi/updates/checkforupdates').length, 1);
  assert.ok(none.opened.includes('installErrorLanguage'));
  assert.equal(none.$('#installErrorLanguage .settings-error-text').text(), 'error 0/10');
  assert.ok(none.sent('trilloapi/trillo/log').some((r) => r.data.severity === 'error' &&
    r.data.message === 'Update failed. Show error dialog. ErrorType: 0 ErrorCode: 10'));
  assert.equal(none.list('language').val(), 'de-DE');
});

test('Cancel shows the device\'s values again and drops every pending change', () => {
  const page = settingsPage();
  page.choose('twa', 'off');
  page.choose('vMuteAlertInternalParent', 'voiceActivated');
  page.$('#page-settingsAdvancedLink .settings-cancel').last().trigger('click');
  assert.equal(page.list('twa').val(), '85db');
  assert.equal(page.hidden(page.row('twaPeriod')), false);
  assert.equal(page.list('vMuteAlertInternalValue').val(), '30');
  assert.equal(page.list('vMuteAlertInternalValue').find('option[value=voiceActivated]').text(), 'T:voiceActivated');
  assert.deepEqual(page.changed(), {});
  assert.ok(page.calls.some((call) => call[0] === 'software cancel'));
  assert.equal(page.$('.settings-apply:enabled, .settings-cancel:enabled').length, 0);
});

test('the tone preview plays the row\'s tone at its volume and waits for the tone to end', () => {
  const page = settingsPage();
  const button = page.row('ringToneVoip').find('.tone-preview');
  page.choose('ringToneVoip', 'sound2');
  button.trigger('click');
  button.trigger('click');
  page.advance(0);
  const played = page.sent('trilloapi/devices/playtone');
  assert.equal(played.length, 1);
  assert.deepEqual(played[0].data, { id: '7', name: 'ringToneVoip', val: 'sound2', volume: 'standard' });
  assert.ok(button.hasClass('playing'));
  assert.equal(page.list('ringToneVoip').prop('disabled'), true);
  // The pending ringtone cannot be applied while it plays.
  assert.equal(page.$('.settings-apply:enabled').length, 0);
  page.window.TrilloAPI.Changes.forceEvent('tonePlayingChanged');
  assert.equal(button.hasClass('playing'), false);
  assert.equal(page.list('ringToneVoip').prop('disabled'), false);
  assert.ok(page.$('.settings-apply:enabled').length > 0);
  // No preview for a ringtone that is off.
  page.choose('ringToneVoip', 'off');
  assert.equal(page.hidden(button), true);
});

test('a ringtone the device keeps constant stays disabled after its preview', () => {
  const model = deviceModel();
  model.ringToneVoip.isConstant = true;
  const page = settingsPage({ model });
  assert.equal(page.list('ringToneVoip').prop('disabled'), true);
  page.row('ringToneVoip').find('.tone-preview').trigger('click');
  page.advance(0);
  assert.equal(page.sent('trilloapi/devices/playtone').length, 1);
  page.window.TrilloAPI.Changes.forceEvent('tonePlayingChanged');
  assert.equal(page.list('ringToneVoip').prop('disabled'), true);
  assert.equal(page.list('ringToneVolumeVoip').prop('disabled'), false);
});

test('no tone preview during a call or for a Bluetooth headset hanging on its USB cable only', () => {
  // The runtime's model test names the Bluetooth headsets (here 0xa301).
  const family = { 'trilloapi/devices/isBluetoothHeadset': (request) => ({ value: request.data.pid === '0xa301' }) };
  const cases = [
    { device: DEVICE, allowed: true },
    { device: Object.assign({}, DEVICE, { pid: '0xa301' }), allowed: false },
    { device: Object.assign({}, DEVICE, { pid: '0xa301', parentDevice: 3 }), allowed: true },
  ];
  for (const { device, allowed } of cases) {
    const page = settingsPage({ device, replies: family });
    const button = () => page.row('ringToneVoip').find('.tone-preview');
    const click = () => {
      button().trigger('click');
      page.advance(0);
      const sent = page.sent('trilloapi/devices/playtone').length;
      page.window.TrilloAPI.Changes.forceEvent('tonePlayingChanged');
      return sent;
    };
    assert.equal(button().prop('disabled'), !allowed, device.pid + ' parent ' + device.parentDevice);
    page.window.pageScripts.settings.callRunning(true);
    assert.equal(button().prop('disabled'), true);
    assert.equal(page.row('ringToneMobile').find('.tone-preview').prop('disabled') !== false, true);
    assert.equal(click(), 0, 'no tone during a call');
    // A read of the settings during the call keeps the preview off.
    page.window.TrilloAPI.Changes.forceEvent('deviceSettingChanged');
    page.advance(0);
    assert.equal(button().prop('disabled'), true);
    page.window.pageScripts.settings.callRunning(false);
    assert.equal(button().prop('disabled'), !allowed);
    assert.equal(click(), allowed ? 1 : 0);
  }
});

test('a locked ringtone cannot be changed or previewed, its volume follows its own lock; locked settings are never written', () => {
  const model = deviceModel();
  model.ringToneVoip.locked = true;
  model.vMuteAlertInternalParent.locked = true;
  const page = settingsPage({ model });
  const button = () => page.row('ringToneVoip').find('.tone-preview');
  const check = (when) => {
    assert.equal(page.list('ringToneVoip').prop('disabled'), true, when);
    assert.equal(button().prop('disabled'), true, when);
    assert.equal(page.list('ringToneVolumeVoip').prop('disabled'), false, when);
    assert.equal(page.hidden(page.row('ringToneVoip').find('.setting-locked-note')), false, when);
  };
  check('first read');
  button().trigger('click');
  page.advance(0);
  assert.equal(page.sent('trilloapi/devices/playtone').length, 0);
  // The volume is the user's; the pending change and a read on the device's change keep the lock.
  page.choose('ringToneVolumeVoip', 'low');
  page.window.TrilloAPI.Changes.forceEvent('deviceSettingChanged');
  page.advance(0);
  check('after a change on the device');
  page.window.TrilloAPI.Changes.forceEvent('tonePlayingChanged');
  check('after a tone ended');
  // A changed mute reminder brings its locked parent along by the rule: the parent stays unwritten.
  page.choose('vMuteAlertInternalValue', '15');
  assert.deepEqual(page.changed(), { ringToneVolumeVoip: { value: 'low' }, vMuteAlertInternalValue: { value: '15' } });
  page.$('#page-settingsRingtonesLink .settings-apply').first().trigger('click');
  page.advance(0);
  const written = JSON.parse(page.sent('trilloapi/devices/setsettings')[0].body).settings;
  assert.deepEqual(Object.keys(written).sort(), ['ringToneVolumeVoip', 'vMuteAlertInternalValue']);
  // Unlocked on the device: the tone and its preview come back.
  page.model.ringToneVoip.locked = false;
  page.window.TrilloAPI.Changes.forceEvent('deviceSettingChanged');
  page.advance(0);
  assert.equal(page.list('ringToneVoip').prop('disabled'), false);
  assert.equal(button().prop('disabled'), false);
});

test('Restore Defaults restores after the confirmation and lets the user close when read again', () => {
  for (const [device, dialog] of [[DEVICE, 'settingsAppliedRestored'],
    [Object.assign({}, DEVICE, { parentDevice: 3 }), 'settingsAppliedRestoredCycle']]) {
    const page = settingsPage({ device });
    page.choose('twa', 'off');
    page.$('#restoreDefaultsLink').trigger('click');
    page.model.twa.value = 'off';
    page.$('#dialog_restore_defaults .settings-confirm').trigger('click');
    assert.deepEqual(page.opened, ['dialog_restore_defaults', 'closed dialog_restore_defaults', dialog]);
    assert.equal(page.$('#' + dialog + ' .settings-dialog-ok').prop('disabled'), true);
    page.advance(0);
    assert.equal(page.sent('trilloapi/devices/restoredefaults')[0].data.id, '7');
    assert.equal(page.$('#' + dialog + ' .settings-dialog-ok').prop('disabled'), false);
    assert.deepEqual(page.changed(), {});
    assert.equal(page.list('twa').val(), 'off');
    assert.equal(page.hidden(page.row('twaPeriod')), true);
  }
});

test('hidden and locked settings on a read: rows hidden, an empty group says so, locked ones disabled', () => {
  const model = deviceModel();
  for (const id of ['twa', 'twaPeriod', 'vAntiStartle']) model[id].hidden = true;
  model.ringToneVoip.locked = true;
  model.muteAlertMode.isConstant = true;
  const page = settingsPage({ model });
  assert.equal(page.hidden(page.row('twa')), true);
  assert.equal(page.hidden('#page-settingsAdvancedLink .settings-empty-group'), false);
  assert.equal(page.list('ringToneVoip').prop('disabled'), true);
  assert.equal(page.hidden(page.row('ringToneVoip').find('.setting-locked-note')), false);
  assert.equal(page.list('ringToneVolumeVoip').prop('disabled'), false);
  assert.equal(page.list('muteAlertMode').prop('disabled'), true);
  assert.equal(page.hidden(page.row('muteAlertMode').find('.setting-locked-note')), true);
});

test('replacing the pages stops listening and hides the group entries', () => {
  const page = settingsPage();
  const { Changes } = page.window.TrilloAPI;
  const heard = [];
  // The software settings' set-up listens with the pages; another page (Support) on its own.
  page.window.pageScripts.softwareSettings.setup = () => Changes.register('userConfigChanged', () => heard.push('software'));
  page.window.pageScripts.settingsLoaded(DEVICE, true);
  page.advance(0);
  Changes.register('userConfigChanged', () => heard.push('support'));
  Changes.register('deviceSettingChanged', () => heard.push('other device settings'));
  const before = page.sent('trilloapi/devices/getsettings').length;
  page.window.pageScripts.settingsLoaded(DEVICE, false);
  Changes.forceEvent('deviceSettingChanged');
  Changes.forceEvent('userConfigChanged');
  page.advance(0);
  assert.equal(page.sent('trilloapi/devices/getsettings').length, before);
  assert.deepEqual(heard, ['other device settings', 'support']);
  assert.equal(page.hidden('#settingsAdvancedLink'), true);
  assert.equal(page.hidden('#settingsGeneralLink'), false);
  // Pages built again listen once more, beside the other pages.
  page.window.pageScripts.settingsLoaded(DEVICE, true);
  page.advance(0);
  heard.length = 0;
  Changes.forceEvent('userConfigChanged');
  assert.deepEqual(heard.sort(), ['software', 'support']);
});

test('Clear Device List clears after the confirmation and enables OK when the device answers', () => {
  const page = settingsPage({ replies: { 'trilloapi/devices/clearDeviceList': {} } });
  page.$('#clearDeviceListLink').trigger('click');
  page.$('#dialog_clear_device_list .settings-confirm').trigger('click');
  assert.deepEqual(page.opened, ['dialog_clear_device_list', 'closed dialog_clear_device_list', 'deviceListCleared']);
  assert.equal(page.$('#ListClearedDlgOK').prop('disabled'), true);
  page.advance(0);
  assert.equal(page.sent('trilloapi/devices/clearDeviceList')[0].data.id, '7');
  assert.equal(page.$('#ListClearedDlgOK').prop('disabled'), false);
});

test('a refused Restore Defaults or Clear Device List says the write failed instead of done', () => {
  const refused = { error: 'no such device' };
  for (const [link, confirm, request, done] of [
    ['#restoreDefaultsLink', '#dialog_restore_defaults', 'restoredefaults', 'settingsAppliedRestored'],
    ['#clearDeviceListLink', '#dialog_clear_device_list', 'clearDeviceList', 'deviceListCleared']]) {
    const page = settingsPage({ replies: { ['trilloapi/devices/' + request]: refused } });
    page.$(link).trigger('click');
    page.$(confirm + ' .settings-confirm').trigger('click');
    page.advance(0);
    assert.equal(page.sent('trilloapi/devices/' + request).length, 1, request);
    assert.equal(page.opened[page.opened.length - 1], 'closed ' + done, request);
    assert.deepEqual(page.calls.filter((call) => call[0] === 'showError'),
      [['showError', 'Writing failed', 'error 3/1']], request);
  }
});

test('the Soundscaping entry needs settings of the device on its page and the soundscape offered', () => {
  const withPage = PROFILE.concat([setting(10, 'hushWall', 'Combobox', on)]);
  const cases = [[withPage, true, true], [withPage, false, false], [PROFILE, true, false]];
  for (const [profile, soundscape, shown] of cases) {
    const page = settingsPage({ profile, soundscape });
    const label = `${profile.length} ${soundscape}`;
    assert.equal(page.list('hushWall').length, profile === withPage ? 1 : 0, label);
    assert.equal(page.hidden('#settingsAuvoraSoundscapingLink'), !shown, label);
  }
});
