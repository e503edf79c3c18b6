// The Updates page and the update flow (UpdatesPageScripts.js) in a jsdom page with the shell's
// dialogs and the Updates page, against a table of runtime replies.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, contentFile } = require('./harness.js');

const STRINGS = {
  'updateVersion-unknown': 'Unknown version',
  'datalabel-multiple': 'Several versions',
  strConfirmDialog_3: 'It takes a while.',
  strConfirmDialog_Tamsa: 'Up to 40 minutes.',
  strConfirmDialog_Any: 'Up to %d minutes.',
  updateProgressNote: 'Keep it connected.',
  updateProgressNoteTamsa: 'Keep it connected for 40 minutes.',
  updateProgressNoteAny: 'Keep it connected for %d minutes.',
  'updateTitle-FirmwareDownloading': 'Downloading firmware',
  'updateTitle-FirmwareUpdating': 'Updating firmware',
  'firmwareMessage-completed': 'Firmware done.',
  'updateTitle-SoftwareDownloading': 'Downloading software',
  'updateTitle-SoftwareUpdating': 'Installing software',
  'softwareMessage-completed': 'Software done.',
  'percStatus-completed': '% complete',
  installUpdateFailed: 'Update failed',
  multipleDevicesAttached: 'Too many devices',
  unconfirmedDevice: 'Device not confirmed',
  batteryLevelLow: 'Battery low',
  ErrorNoDevice: 'No device found',
  noDeviceOrDeviceOnBT: 'Connect it by cable.',
  strUnableToUpdate2: 'Unable to update',
  'update-interrupted': 'Update interrupted',
  'update-interrupted-version_title': 'Version refused',
  'update-interrupted-version_text': 'This version cannot be installed.',
  'installInfoTitle-replug': 'Reconnect your device',
  'installInfoTitle-replug-power': 'Reconnect the power supply',
  reconnectDeviceDescription: 'Unplug and plug in again.',
  restartDeviceDescription: 'Unplug the power too.',
  'installInfoTitle-inoperable': 'Needs repair',
  CannotConnectToServerUpdatePage: 'Cannot reach the server.',
  TryAgain: 'Try again',
  checkForUpdatesLink: 'Check for updates',
  noUpdateMessage: 'Up to date.',
  updateBTinstructionsOff: 'Use a USB cable.',
  'update-nothingToDo_title': 'Nothing to install',
  'update-nothingToDo_text': 'The device has it <b>already</b>.',
};

const ERRORS = [
  [0, 1, 'Only one device, please.'],
  [0, 2, 'Connect it <b>directly</b>.'],
  [0, 3, 'No matching device.'],
  [0, 5, 'Cable battery low.'],
  [0, 9, 'Transfer error.'],
  [0, 103, 'Not the expected device.'],
  [0, 105, 'Wireless battery low.'],
  [2, 2, 'Replug it.'],
  [2, 3, 'DEVNAME has <b>damaged</b> firmware.'],
].map(([errorType, errorCode, description]) => ({ errorType: String(errorType), errorCode: String(errorCode), description }));

function bodyOf(file) {
  const markup = contentFile(file);
  const body = /<body[^>]*>([\s\S]*)<\/body>/i.exec(markup);
  return body ? body[1] : markup;
}

const MARKUP = '<!DOCTYPE html><html><body>' +
  '<a id="updatesLink" href="#">Updates</a><span id="updatesCounter" class="badge hidden">0</span>' +
  '<button id="browseBtn">Browse</button>' +
  '<div id="content"><div id="page-updatesLink">' + bodyOf('/html/updates.html') + '</div></div>' +
  '<div id="dialogArea">' + bodyOf('/html/dialogs.html') + '</div></body></html>';

const SCRIPTS = ['/js/vendor/jquery.js', '/js/TrilloAPI/TrilloAPI.js', '/js/TrilloAPI/TrilloEngine.js',
  '/js/TrilloAPI/PageScripts.js', '/js/TrilloAPI/UpdatesPageScripts.js'];

// A firmware update for the product 0xac01, which hangs on the computer by cable.
const FIRMWARE = {
  id: 'FW-1', mode: 'dmAdvertise', updateType: 'utFirmware', objId: 0xac01, productName: 'Headset 100',
  updateVersion: '2.1', notesPath: '', instructions: '', description: '', notificationInterval: 0,
  path: 'updates/FW-1.zip', maxDuration: 0,
};
const DEVICE = { id: 7, pid: '0xac01', productname: 'Headset 100', parentDevice: 0 };

function replyTable(overrides = {}) {
  return Object.assign({
    'trilloapi/updates/getupdates': [],
    'trilloapi/updates/candoupdate': { candoupdate: true },
    'trilloapi/updates/checkPrerequisites': { status: 'ok', ErrorType: 0, ErrorCode: 0 },
    'trilloapi/updates/start': { status: 'success', ErrorType: 0, ErrorCode: 0 },
    'trilloapi/updates/toxicapps': { result: 0 },
    'trilloapi/updates/checkforupdates': {},
    'trilloapi/updates/setnotifyinterval': {},
    'trilloapi/updates/retry': {},
    'trilloapi/devices/getlist': [DEVICE],
    'trilloapi/devices/getnoupdatelist': [],
    'trilloapi/devices/getisdevicepluggedin': { plugged: true },
    'trilloapi/devices/isdevicesupportedforotarepair': { isSupported: false, isAvailable: false },
    'trilloapi/configuration/getuserpreferences': { preferences: {} },
    'trilloapi/changes/modules': {},
    'trilloapi/trillo/log': {},
    'engineapi/bringtofront': {},
    'engineapi/bringprocesstofront': {},
  }, overrides);
}

// `realStrings`: the page reads the built strings file of en-US (VLM_UI_TRANSLATED) in place of
// the test's table.
function openUpdatesPage(overrides, realStrings = false) {
  const replies = replyTable(Object.assign(realStrings ? { 'engineapi/language': { language: 'en-US' },
    'engineapi/localizedstrings': {} } : {}, overrides));
  const page = loadPage({ html: MARKUP, scripts: SCRIPTS, replies });
  const w = page.window;
  // The page is set up here as the shell would have it: the shell's own start-up stays out.
  w.pageScripts.documentReady = () => {};
  if (realStrings) {
    assert.equal(w.EngineAPI.localization.init(), true, 'the strings file is there (VLM_UI_TRANSLATED)');
  } else {
    w.EngineAPI.localization.trStatic = Object.assign({}, STRINGS);
    w.EngineAPI.localization.trErrors = ERRORS;
  }
  w.pageScripts.state = { isMassDfu: false, deviceOnAboutPage: DEVICE };
  w.pageScripts.updatesLoaded(null, true);
  page.advance(0);
  return page;
}

function shown(page, selector) {
  const node = page.document.querySelector(selector);
  assert.ok(node, 'no element ' + selector);
  for (let at = node; at && at.nodeType === 1; at = at.parentNode) {
    if (page.window.getComputedStyle(at).display === 'none') return false;
  }
  return true;
}

// Whether the element itself is hidden or not, whatever its parents (the rows' details are folded).
const displayed = (page, selector) => page.$(selector)[0].style.display !== 'none';

const isOpen = (page, id) => page.$('#' + id).hasClass('open');
const text = (page, selector) => page.$(selector).first().text();
const lastSent = (page, route) => page.sent(route).at(-1);

// Runs one status reply of the running update through the poll.
function statusReply(page, reply) {
  page.replies.set('trilloapi/updates/status', reply);
  page.advance(1000);
}

test('rows show the offered updates with their texts inserted as text', () => {
  const cases = [
    { version: '2.1', notes: 'https://example.test/n', shownVersion: '2.1', href: 'exthttps://example.test/n' },
    { version: '', notes: 'http://example.test/n', shownVersion: 'Unknown version', href: 'exthttp://example.test/n' },
    { version: 'undefined', notes: 'example.test/n', shownVersion: 'Unknown version', href: 'exthttp://example.test/n' },
    { version: '<>', notes: '', shownVersion: 'Several versions', href: undefined },
  ];
  const list = cases.map((item, index) => Object.assign({}, FIRMWARE, {
    id: 'FW-' + index, updateVersion: item.version, notesPath: item.notes,
    productName: '<img src=x onerror=alert(1)>', description: index === 0 ? '<b>new</b> things' : '',
  }));
  const page = openUpdatesPage({ 'trilloapi/updates/getupdates': list });

  cases.forEach((item, index) => {
    const row = '#update-FW-' + index;
    assert.equal(text(page, row + ' .update-name'), '<img src=x onerror=alert(1)> | ' + item.shownVersion);
    assert.equal(page.$(row + ' .update-notes').attr('href'), item.href);
    assert.equal(shown(page, row + ' .update-notes'), item.href !== undefined);
    assert.equal(displayed(page, row + ' .update-description'), index === 0);
  });
  assert.equal(page.document.querySelectorAll('#updatesList img').length, 0);
  assert.equal(text(page, '#update-FW-0 .update-description .update-field-text'), '<b>new</b> things');
  assert.equal(text(page, '#updatesCounter'), '4');
  assert.equal(page.$('#updatesCounter').hasClass('hidden'), false);
  assert.equal(shown(page, '.updates-none'), false);
});

test('update ids with quotes or brackets get their rows like any other', () => {
  const odd = Object.assign({}, FIRMWARE, { id: 'DS "1"]', updateType: 'utDeviceSettings', productName: 'Odd' });
  const page = openUpdatesPage({ 'trilloapi/updates/getupdates': [odd, FIRMWARE] });
  const rowIds = () => Array.from(page.$('#updatesList .update-received'), (row) => row.id);
  assert.deepEqual(rowIds(), ['update-DS "1"]', 'update-FW-1']);
  assert.equal(page.$('#updatesCounter').text(), '2');

  page.$('#updatesList .update-received').first().find('.update-button').trigger('click');
  page.advance(0);
  assert.equal(lastSent(page, 'trilloapi/updates/start').data.id, 'DS "1"]');
  statusReply(page, { status: 'completed', reason: 'succeeded' });
  assert.deepEqual(rowIds(), ['update-FW-1']);
  assert.equal(page.$('#updatesCounter').text(), '1');
});

test('the reminder follows the interval and writes the changed choice', () => {
  const page = openUpdatesPage({
    'trilloapi/updates/getupdates': [
      Object.assign({}, FIRMWARE, { id: 'FW-day', notificationInterval: 0 }),
      Object.assign({}, FIRMWARE, { id: 'FW-hour', notificationInterval: 60 }),
    ],
  });
  const day = '#update-FW-day';
  const hour = '#update-FW-hour';
  assert.equal(page.$(day + ' .update-remind-check').prop('checked'), false);
  assert.equal(displayed(page, day + ' [data-minutes="1440"]'), true);
  assert.equal(displayed(page, day + ' [data-minutes="60"]'), false);
  assert.equal(page.$(hour + ' .update-remind-check').prop('checked'), true);
  assert.equal(displayed(page, hour + ' [data-minutes="60"]'), true);
  assert.equal(displayed(page, hour + ' [data-minutes="1440"]'), false);
  assert.equal(displayed(page, hour + ' .update-remind-picture'), false);

  page.$(day + ' .update-remind-check').prop('checked', true).trigger('change');
  assert.deepEqual(lastSent(page, 'trilloapi/updates/setnotifyinterval').data, { updateid: 'FW-day', interval: '1440' });
  page.$(hour + ' .update-remind-check').prop('checked', false).trigger('change');
  assert.deepEqual(lastSent(page, 'trilloapi/updates/setnotifyinterval').data, { updateid: 'FW-hour', interval: '0' });
});

test('devices that cannot be updated here get a row without an Update button; no rows shows the up-to-date state', () => {
  const page = openUpdatesPage({
    'trilloapi/devices/getnoupdatelist': [{ pid: '0xb0b', productname: 'Phone <i>X</i>' }],
    'trilloapi/configuration/getuserpreferences': { preferences: { logLevel: { value: 'low' } } },
  });
  const row = '[id="bt-update-0xb0b"]';
  assert.equal(text(page, row + ' .update-name'), 'Phone <i>X</i> | Unknown version');
  assert.equal(shown(page, row + ' .update-button'), false);
  assert.equal(displayed(page, row + ' .update-reminder'), false);
  assert.equal(text(page, row + ' .update-description .update-field-text'), 'Use a USB cable.');
  assert.equal(page.$('#updatesCounter').hasClass('hidden'), true, 'only offered updates are counted');

  page.replies.set('trilloapi/devices/getnoupdatelist', []);
  page.window.pageScripts.updates.refresh();
  assert.equal(page.$(row).length, 0);
  assert.equal(shown(page, '.updates-none'), true);
  assert.equal(shown(page, '.updates-none .updates-message-device'), true);
});

test('the candoupdate poll disables the Update buttons and the Browse button and tells the settings pages while a call runs', () => {
  const page = openUpdatesPage({ 'trilloapi/updates/getupdates': [FIRMWARE] });
  const told = [];
  page.window.pageScripts.settings = { callRunning: (running) => told.push(running) };
  page.replies.set('trilloapi/updates/candoupdate', { candoupdate: false });
  page.advance(1100);
  assert.equal(page.$('#update-FW-1 .update-button').prop('disabled'), true);
  assert.equal(page.$('#browseBtn').prop('disabled'), true);
  assert.equal(told[told.length - 1], true);
  page.$('#update-FW-1 .update-button').trigger('click');
  assert.equal(isOpen(page, 'confirmFWDlg'), false, 'a disabled Update button starts nothing');

  page.replies.set('trilloapi/updates/candoupdate', { candoupdate: true });
  page.advance(1000);
  assert.equal(page.$('#update-FW-1 .update-button').prop('disabled'), false);
  assert.equal(page.$('#browseBtn').prop('disabled'), false);
  assert.equal(told[told.length - 1], false);
});

test('the confirmation and progress notes follow the update duration', () => {
  const cases = [
    { maxDuration: 40, confirm: 'Up to 40 minutes.', note: 'Keep it connected for 40 minutes.' },
    { maxDuration: 25, confirm: 'Up to 25 minutes.', note: 'Keep it connected for 25 minutes.' },
    { maxDuration: 0, confirm: 'It takes a while.', note: 'Keep it connected.' },
  ];
  for (const item of cases) {
    const page = openUpdatesPage({ 'trilloapi/updates/getupdates': [Object.assign({}, FIRMWARE, { maxDuration: item.maxDuration })] });
    page.$('#update-FW-1 .update-button').trigger('click');
    assert.equal(isOpen(page, 'confirmFWDlg'), true);
    assert.equal(text(page, '#confirmFWDlg .confirm-duration'), item.confirm, 'maxDuration ' + item.maxDuration);
    page.$('#confirmFWDlg .begin-update').trigger('click');
    page.advance(0);
    assert.equal(lastSent(page, 'trilloapi/updates/toxicapps').data.pid, 'ac01');
    page.advance(0);
    assert.equal(isOpen(page, 'progress'), true);
    assert.equal(text(page, '#progress .progress-note'), item.note, 'maxDuration ' + item.maxDuration);
  }
});

test('a firmware update runs from confirmation through progress to completion', () => {
  const page = openUpdatesPage({ 'trilloapi/updates/getupdates': [FIRMWARE] });
  page.$('#update-FW-1 .update-button').trigger('click');
  page.$('#confirmFWDlg .begin-update').trigger('click');
  page.advance(0);
  page.advance(0);
  const start = lastSent(page, 'trilloapi/updates/start').data;
  assert.equal(start.id, 'FW-1');
  assert.equal(start.path, 'updates/FW-1.zip');
  assert.equal(start.next, '0');
  assert.equal(start.dfuparamIsWireless, undefined, 'a device on USB is updated by cable');
  assert.equal(isOpen(page, 'progress'), true);
  assert.equal(text(page, '#progress .progress-title'), 'Downloading firmware');
  assert.equal(page.$('#progress .progress-ok').prop('disabled'), true);

  statusReply(page, { status: 'downloading', percentage: 80 });
  assert.equal(page.$('#progress .progress-running .meter')[0].style.width, '80%');
  assert.equal(lastSent(page, 'trilloapi/updates/status').data.id, 'FW-1');
  statusReply(page, { status: 'downloading', percentage: 60 });
  assert.equal(page.$('#progress .progress-running .meter')[0].style.width, '80%', 'the bar never goes back');
  statusReply(page, { status: 'inprogress', percentage: 10, maxDuration: 0 });
  assert.equal(page.$('#progress .progress-running .meter')[0].style.width, '10%', 'a new phase restarts the bar');
  assert.equal(text(page, '#progress .progress-title'), 'Updating firmware');
  statusReply(page, { status: 'inprogress', percentage: 150 });
  assert.equal(page.$('#progress .progress-running .meter')[0].style.width, '100%');

  statusReply(page, { status: 'completed', reason: 'succeeded', ErrorType: 0, ErrorCode: 0 });
  assert.equal(shown(page, '#progress .progress-completed'), true);
  assert.equal(shown(page, '#progress .progress-running'), false);
  assert.equal(text(page, '#progress .progress-completed-message'), 'Firmware done.');
  assert.equal(page.$('#update-FW-1').length, 0);
  assert.equal(page.$('#updatesCounter').hasClass('hidden'), true);
  const polls = page.sent('trilloapi/updates/status').length;
  page.advance(3000);
  assert.equal(page.sent('trilloapi/updates/status').length, polls, 'polling ends with completion');
  assert.equal(page.$('#progress .progress-ok').prop('disabled'), true, 'OK waits for the device to come back');
  page.advance(2000);
  assert.equal(page.$('#progress .progress-ok').prop('disabled'), false);
  page.$('#progress .progress-ok').trigger('click');
  assert.equal(isOpen(page, 'progress'), false);
  assert.equal(page.$('#progress .progress-ok').prop('disabled'), true);
});

test('the completed part reads 100 % whatever the running part showed last', () => {
  const page = openUpdatesPage();
  page.window.pageScripts.updates.startUpdate({ id: 'SW-2', path: 'p', updateType: 'utSoftware', nextComponent: 0 });
  page.advance(0);
  statusReply(page, { status: 'inprogress', percentage: 90 });
  assert.equal(text(page, '#progress .progress-running .progress-percent'), '90% complete');
  statusReply(page, { status: 'completed', reason: 'succeeded' });
  assert.equal(text(page, '#progress .progress-completed .progress-percent'), '100% complete');
});

test('a settings reload after a firmware update enables OK at once', () => {
  const page = openUpdatesPage();
  const updates = page.window.pageScripts.updates;
  updates.startUpdate({ id: 'FW-9', path: 'p', updateType: 'utFirmware', nextComponent: 0 });
  page.advance(0);
  statusReply(page, { status: 'completed', reason: 'succeeded' });
  assert.equal(page.$('#progress .progress-ok').prop('disabled'), true);
  updates.settingsReloaded();
  assert.equal(page.$('#progress .progress-ok').prop('disabled'), false);

  // A reload that ended before completion leaves a mark the completion reads.
  updates.startUpdate({ id: 'FW-10', path: 'p', updateType: 'utFirmware', nextComponent: 0 });
  page.advance(0);
  updates.settingsReloaded();
  statusReply(page, { status: 'completed', reason: 'succeeded' });
  assert.equal(page.$('#progress .progress-ok').prop('disabled'), false);
});

test('a forced update starts without asking, once, and closes by itself', () => {
  const forced = Object.assign({}, FIRMWARE, { id: 'FW-F', mode: 'dmForced' });
  const page = openUpdatesPage({ 'trilloapi/updates/getupdates': [forced] });
  page.advance(0);
  assert.equal(page.sent('engineapi/bringtofront').length, 1);
  assert.equal(page.sent('trilloapi/updates/start').length, 1);
  assert.equal(isOpen(page, 'confirmFWDlg'), false);
  assert.equal(page.$('#update-FW-F').length, 0, 'a forced update has no row');
  assert.equal(shown(page, '#progress .progress-ok-row'), false);
  assert.equal(shown(page, '#progress .progress-forced-note'), true);

  page.advance(1000);
  page.window.TrilloAPI.Changes.forceEvent('updateListChanged');
  page.advance(0);
  assert.equal(page.sent('trilloapi/updates/start').length, 1, 'a running forced update is not started again');

  statusReply(page, { status: 'completed', reason: 'succeeded' });
  assert.equal(isOpen(page, 'progress'), true);
  page.advance(5000);
  assert.equal(isOpen(page, 'progress'), false);
});

test('a failed update shows the failure text by error pair and transport', () => {
  const cases = [
    { wireless: false, type: 0, code: 1, title: 'Too many devices', reason: 'Only one device, please.' },
    { wireless: true, type: 0, code: 5, title: 'Update failed', reason: 'Wireless battery low.' },
    { wireless: false, type: 0, code: 5, title: 'Update failed', reason: 'Cable battery low.' },
    { wireless: false, type: 0, code: 106, title: 'Version refused', reason: 'This version cannot be installed.' },
    { wireless: true, type: 0, code: 9, title: 'Unable to update', reason: '', ota: true },
  ];
  for (const item of cases) {
    const page = openUpdatesPage();
    page.window.pageScripts.updates.startUpdate({ id: 'FW-2', path: 'p', updateType: 'utFirmware', nextComponent: 0,
      dfuparamIsWireless: item.wireless });
    page.advance(0);
    statusReply(page, { status: 'completed', reason: 'failed', ErrorType: item.type, ErrorCode: item.code });
    const label = JSON.stringify(item);
    assert.equal(isOpen(page, 'progress'), false, label);
    assert.equal(isOpen(page, 'installError'), true, label);
    assert.equal(text(page, '#installError .install-error-title'), item.title, label);
    assert.equal(text(page, '#installError .install-error-reason'), item.reason, label);
    assert.equal(shown(page, '#installError .variant-ota'), !!item.ota, label);
    const logged = page.sent('trilloapi/trillo/log').map((request) => request.data.message);
    assert.ok(logged.includes('Update failed. Show error dialog. ErrorType: ' + item.type + ' ErrorCode: ' + item.code));
  }
});

test('a run that wrote nothing says so: no new version, no failure, and the offer stays', () => {
  const cases = [
    { realStrings: false, title: 'Nothing to install', message: 'The device has it already.' },
    { realStrings: true, title: 'No update needed',
      message: 'Your device already has what this update holds. Nothing was written to it.' },
  ];
  for (const item of cases) {
    const label = JSON.stringify(item);
    const page = openUpdatesPage({ 'trilloapi/updates/getupdates': [FIRMWARE] }, item.realStrings);
    page.$('#update-FW-1 .update-button').trigger('click');
    page.$('#confirmFWDlg .begin-update').trigger('click');
    page.advance(0);
    page.advance(0);
    assert.equal(lastSent(page, 'trilloapi/updates/start').data.id, 'FW-1', label);
    statusReply(page, { status: 'inprogress', percentage: 100 });
    statusReply(page, { status: 'completed', reason: 'nothingtodo', ErrorType: 0, ErrorCode: 0 });

    assert.equal(isOpen(page, 'progress'), false, label);
    assert.equal(isOpen(page, 'installError'), false, label);
    assert.equal(isOpen(page, 'installInfo'), true, label);
    assert.equal(text(page, '#installInfo .install-info-title'), item.title, label);
    assert.equal(text(page, '#installInfo .install-info-message'), item.message, label);
    assert.equal(shown(page, '#installInfo .install-info-cancel'), false, label);
    assert.equal(shown(page, '#installInfo .install-info-repair'), false, label);
    assert.equal(shown(page, '#installInfo .variant-ota'), false, label);
    const logged = page.sent('trilloapi/trillo/log').map((request) => request.data.message);
    assert.ok(!logged.some((message) => /Update failed|Update completed!/.test(message)), label + ' ' + logged.join('|'));
    assert.equal(page.$('#update-FW-1').length, 1, 'the offer stays in the list');
    assert.equal(text(page, '#updatesCounter'), '1');
    const polls = page.sent('trilloapi/updates/status').length;
    page.advance(3000);
    assert.equal(page.sent('trilloapi/updates/status').length, polls, 'polling ends with the run');

    page.$('#installInfo .install-info-ok').trigger('click');
    page.advance(0);
    assert.equal(isOpen(page, 'installInfo'), false, label);
    assert.equal(isOpen(page, 'progress'), false, label);
    assert.equal(page.sent('trilloapi/updates/retry').length, 0, 'OK only closes the message');
    assert.equal(page.$('#update-FW-1 .update-button').prop('disabled'), false, 'the offer can be started again');
  }
});

test('a start the runtime refuses shows the error pair; a failed request changes nothing', () => {
  const page = openUpdatesPage({ 'trilloapi/updates/start': { status: 'failed', ErrorType: 0, ErrorCode: 3 } });
  page.window.pageScripts.updates.startUpdate({ id: 'FW-3', path: 'p', updateType: 'utFirmware', nextComponent: 0 });
  page.advance(0);
  assert.equal(isOpen(page, 'installError'), true);
  assert.equal(text(page, '#installError .install-error-reason'), 'No matching device.');

  for (const reply of [undefined, { error: 'the parameter "id" is missing' }]) {
    const quiet = openUpdatesPage({ 'trilloapi/updates/start': reply });
    quiet.window.pageScripts.updates.startUpdate({ id: 'FW-3', path: 'p', updateType: 'utFirmware', nextComponent: 0 });
    quiet.advance(0);
    assert.equal(isOpen(quiet, 'installError') || isOpen(quiet, 'progress'), false);
    assert.ok(quiet.sent('trilloapi/trillo/log').some((request) => request.data.message === 'Update started: REST error'),
      JSON.stringify(reply));
  }
});

test('an interrupted update offers retry, then runs on in the progress dialog', () => {
  const cases = [
    { pid: '0xac01', replug: true, code: 2, title: 'Reconnect the power supply', message: 'Unplug the power too.' },
    { pid: '0xac01', replug: false, code: 2, title: 'Reconnect your device', message: 'Unplug and plug in again.' },
    { pid: undefined, replug: true, code: 2, title: 'Reconnect your device', message: 'Unplug and plug in again.' },
    { pid: '0xac01', replug: true, code: 3, title: 'Update interrupted', message: 'DEVNAME has damaged firmware.' },
  ];
  for (const item of cases) {
    const page = openUpdatesPage({ 'trilloapi/updates/isPowerReplugNeeded': { value: item.replug } });
    page.window.pageScripts.updates.startUpdate({ id: 'REC-1', pid: item.pid, path: 'p', updateType: 'utFirmware',
      nextComponent: 0 });
    page.advance(0);
    statusReply(page, { status: 'completed', reason: 'retry', ErrorType: 2, ErrorCode: item.code });
    const label = JSON.stringify(item);
    assert.equal(isOpen(page, 'installInfo'), true, label);
    assert.equal(text(page, '#installInfo .install-info-title'), item.title, label);
    assert.equal(text(page, '#installInfo .install-info-message'), item.message, label);
    assert.equal(shown(page, '#installInfo .install-info-cancel'), false, label);
    assert.equal(shown(page, '#installInfo .install-info-repair'), false, label);
    if (item.pid && item.code === 2) {
      assert.equal(lastSent(page, 'trilloapi/updates/isPowerReplugNeeded').data.pid, '0xac01');
    }
  }

  const page = openUpdatesPage();
  page.window.pageScripts.updates.startUpdate({ id: 'FW-4', path: 'p', updateType: 'utFirmware', nextComponent: 0 });
  page.advance(0);
  statusReply(page, { status: 'inprogress', percentage: 60 });
  statusReply(page, { status: 'completed', reason: 'retry', ErrorType: 2, ErrorCode: 1 });
  page.$('#installInfo .install-info-ok').trigger('click');
  page.advance(0);
  assert.equal(isOpen(page, 'installInfo'), false);
  assert.equal(isOpen(page, 'progress'), true);
  assert.equal(page.sent('trilloapi/updates/retry').length, 1);
  statusReply(page, { status: 'inprogress', percentage: 20 });
  assert.equal(page.$('#progress .progress-running .meter')[0].style.width, '20%');
  statusReply(page, { status: 'completed', reason: 'succeeded' });
  assert.equal(shown(page, '#progress .progress-completed'), true);
});

test('prerequisites that fail show the error the code calls for', () => {
  const cases = [
    { code: 1, title: 'Too many devices', reason: 'Only one device, please.' },
    { code: 3, title: 'Device not confirmed', reason: 'No matching device.' },
    { code: 5, title: 'Battery low', reason: 'Cable battery low.' },
    { code: 105, title: 'Battery low', reason: 'Wireless battery low.' },
    { code: 9, title: 'Update failed', reason: 'Transfer error.' },
  ];
  for (const item of cases) {
    const page = openUpdatesPage({
      'trilloapi/updates/getupdates': [FIRMWARE],
      'trilloapi/updates/checkPrerequisites': { status: 'failed', ErrorType: 0, ErrorCode: item.code },
    });
    page.$('#update-FW-1 .update-button').trigger('click');
    assert.equal(lastSent(page, 'trilloapi/updates/checkPrerequisites').data.pid, 'ac01');
    assert.equal(isOpen(page, 'confirmFWDlg'), false);
    assert.equal(text(page, '#installError .install-error-title'), item.title, 'code ' + item.code);
    assert.equal(text(page, '#installError .install-error-reason'), item.reason, 'code ' + item.code);
  }

  // The updated headset hangs on an adapter that is on USB: a Bluetooth headset has to come on
  // its own cable, unless one of its kind is there already; other headsets keep the runtime's reason.
  const adapter = { id: 3, pid: '0xbb00', productname: 'Adapter', parentDevice: 0 };
  const headset = { id: 4, pid: '0xac01', productname: 'Headset', parentDevice: 3 };
  const otherOnCable = { id: 5, pid: '0xac02', productname: 'Other headset', parentDevice: 0 };
  const family = [
    { bluetooth: ['ac01'], devices: [adapter, headset], title: 'No device found', reason: 'Connect it by cable.' },
    { bluetooth: ['ac01', 'ac02'], devices: [adapter, headset, otherOnCable], title: 'Device not confirmed', reason: 'Not the expected device.' },
    { bluetooth: [], devices: [adapter, headset], title: 'Device not confirmed', reason: 'Not the expected device.' },
  ];
  for (const item of family) {
    const page = openUpdatesPage({
      'trilloapi/updates/getupdates': [FIRMWARE],
      'trilloapi/devices/getlist': item.devices,
      'trilloapi/devices/isBluetoothHeadset': (request) => ({ value: item.bluetooth.includes(request.data.pid.replace(/^0x/, '')) }),
      'trilloapi/updates/checkPrerequisites': { status: 'failed', ErrorType: 0, ErrorCode: 103 },
    });
    page.$('#update-FW-1 .update-button').trigger('click');
    const what = 'Bluetooth headsets ' + item.bluetooth.join(',');
    assert.equal(text(page, '#installError .install-error-title'), item.title, what);
    assert.equal(text(page, '#installError .install-error-reason'), item.reason, what);
  }
});

test('a device off the cable without wireless updates gets the no-device error; one with them the wireless variant', () => {
  const base = { id: 3, pid: '0xbb00', productname: 'Base', parentDevice: 0 };
  const headset = { id: 4, pid: '0xac01', productname: 'Headset', parentDevice: 3, language: 'de-DE' };
  const cable = openUpdatesPage({
    'trilloapi/updates/getupdates': [FIRMWARE],
    'trilloapi/devices/getlist': [base, headset],
    'trilloapi/devices/getisdevicepluggedin': { plugged: false },
  });
  cable.$('#update-FW-1 .update-button').trigger('click');
  assert.equal(text(cable, '#installError .install-error-title'), 'No device found');
  assert.equal(text(cable, '#installError .install-error-reason'), 'Connect it directly.');

  const wireless = openUpdatesPage({
    'trilloapi/updates/getupdates': [FIRMWARE],
    'trilloapi/devices/getlist': [base, headset],
    'trilloapi/devices/getisdevicepluggedin': { plugged: false },
    'trilloapi/devices/isdevicesupportedforotarepair': { isSupported: true, isAvailable: true },
  });
  wireless.$('#update-FW-1 .update-button').trigger('click');
  assert.equal(isOpen(wireless, 'confirmFWDlg'), true);
  assert.equal(shown(wireless, '#confirmFWDlg .variant-ota'), true);
  assert.equal(shown(wireless, '#confirmFWDlg .variant-cable'), false);
  wireless.$('#confirmFWDlg .begin-update').trigger('click');
  wireless.advance(0);
  wireless.advance(0);
  const start = lastSent(wireless, 'trilloapi/updates/start').data;
  assert.equal(start.dfuparamIsWireless, 'true');
  assert.equal(start.dfuparamLang, 'de-DE');
});

test('a software update asks first, a settings update starts at once', () => {
  const software = Object.assign({}, FIRMWARE, { id: 'SW-1', updateType: 'utSoftware', objId: 0 });
  const page = openUpdatesPage({ 'trilloapi/updates/getupdates': [software] });
  page.$('#update-SW-1 .update-button').trigger('click');
  assert.equal(isOpen(page, 'confirmSWDlg'), true);
  assert.equal(page.sent('trilloapi/updates/start').length, 0);
  page.$('#confirmSWDlg .download-update').trigger('click');
  page.advance(0);
  assert.equal(isOpen(page, 'confirmSWDlg'), false);
  assert.equal(lastSent(page, 'trilloapi/updates/start').data.id, 'SW-1');
  assert.equal(text(page, '#progress .progress-title'), 'Downloading software');
  statusReply(page, { status: 'completed', reason: 'succeeded' });
  assert.equal(page.$('#progress .progress-ok').prop('disabled'), false, 'OK at once for software');

  const settings = Object.assign({}, FIRMWARE, { id: 'DS-1', updateType: 'utDeviceSettings' });
  const other = openUpdatesPage({ 'trilloapi/updates/getupdates': [settings] });
  other.$('#update-DS-1 .update-button').trigger('click');
  other.advance(0);
  assert.equal(lastSent(other, 'trilloapi/updates/start').data.id, 'DS-1');
});

test('programs that hold the device are closed before the update starts', () => {
  const page = openUpdatesPage({ 'trilloapi/updates/getupdates': [FIRMWARE], 'trilloapi/updates/toxicapps': { result: 1 } });
  page.$('#update-FW-1 .update-button').trigger('click');
  page.$('#confirmFWDlg .begin-update').trigger('click');
  page.advance(0);
  assert.equal(isOpen(page, 'quitLyncDlg'), false);
  page.advance(1000);
  assert.equal(isOpen(page, 'quitLyncDlg'), true);
  assert.equal(page.$('#quitLyncDlg .quit-continue').prop('disabled'), true);
  assert.equal(page.sent('trilloapi/updates/start').length, 0);

  page.replies.set('trilloapi/updates/toxicapps', { result: 0 });
  page.advance(1000);
  assert.equal(page.$('#quitLyncDlg .quit-continue').prop('disabled'), false);
  const polls = page.sent('trilloapi/updates/toxicapps').length;
  page.advance(3000);
  assert.equal(page.sent('trilloapi/updates/toxicapps').length, polls, 'the poll ends at the first other answer');

  page.$('#quitLyncDlg .quit-continue').trigger('click');
  assert.equal(isOpen(page, 'quitLyncDlg'), false);
  page.advance(1000);
  page.advance(0);
  assert.equal(lastSent(page, 'trilloapi/updates/start').data.id, 'FW-1');
});

test('a damaged device is offered recovery with its name as text', () => {
  const page = openUpdatesPage({
    'trilloapi/devices/getcorrupteddevcheckneeded': { checkneeded: true },
    'trilloapi/updates/getcorrupted': { devices: [{ pid: 0xac01, updateid: 'REC-AC01', filepath: 'recovery/AC01.zip',
      nextComponent: 0, langId: 'fr-FR', productname: '<b>Evil</b>', ErrorType: 2, ErrorCode: 3 }] },
  });
  const updates = page.window.pageScripts.updates;
  updates.startDamagedDevicePoll();
  updates.startDamagedDevicePoll();
  page.advance(150);
  assert.equal(page.sent('trilloapi/devices/getcorrupteddevcheckneeded').length, 1, 'one poll however often started');
  assert.equal(isOpen(page, 'installInfoRepair'), true);
  assert.equal(text(page, '#installInfoRepair .install-info-title'), 'Needs repair');
  assert.equal(text(page, '#installInfoRepair .install-info-message'), '<b>Evil</b> has damaged firmware.');
  assert.equal(page.$('#installInfoRepair .install-info-message b').length, 1, 'the message keeps its own markup');
  page.replies.set('trilloapi/devices/getcorrupteddevcheckneeded', { checkneeded: false });

  page.$('#installInfoRepair .install-info-repair').trigger('click');
  assert.equal(isOpen(page, 'installInfoRepair'), false);
  assert.equal(isOpen(page, 'confirmFWDlg'), false);
  page.advance(1000);
  assert.equal(isOpen(page, 'confirmFWDlg'), true);
  assert.deepEqual(JSON.parse(JSON.stringify(page.window.EngineAPI.currentUpdate)), {
    pid: '0xac01', id: 'REC-AC01', path: 'recovery/AC01.zip', nextComponent: 0, dfuparamRecovery: true,
    updateType: 'utFirmware', dfuparamLang: 'fr-FR',
  });
  page.$('#confirmFWDlg .begin-update').trigger('click');
  page.advance(0);
  assert.equal(lastSent(page, 'trilloapi/updates/toxicapps').data.pid, 'ac01');
  page.advance(0);
  const start = lastSent(page, 'trilloapi/updates/start').data;
  assert.equal(start.pid, '0xac01');
  assert.equal(start.dfuparamRecovery, 'true');
});

test('the server check reports success, failure, and failure when the server stays silent', () => {
  const cases = [
    { answer: { authenticationSucceeded: '1' }, failed: false },
    { answer: { authenticationSucceeded: '' }, failed: true },
    { answer: {}, failed: true, wait: 9000 },
  ];
  for (const item of cases) {
    const page = openUpdatesPage({ 'trilloapi/trillo/serverresponse': item.answer });
    page.$('.updates-check-link').trigger('click');
    page.$('.updates-check-link').trigger('click');
    page.advance(0);
    assert.equal(page.sent('trilloapi/updates/checkforupdates').length, 1, 'one check at a time');
    assert.equal(shown(page, '.updates-spinner'), true);
    page.window.TrilloAPI.Changes.forceEvent('connectionInfoChanged');
    page.advance(0);
    if (item.wait) {
      assert.equal(shown(page, '.updates-spinner'), true, 'no answer yet: still waiting');
      page.advance(item.wait);
    }
    const label = JSON.stringify(item);
    assert.equal(shown(page, '.updates-spinner'), false, label);
    assert.equal(shown(page, '.updates-icon-question'), item.failed, label);
    assert.equal(text(page, '.updates-none .updates-message-device'), item.failed ? 'Cannot reach the server.' : 'Up to date.', label);
    assert.equal(text(page, '.updates-check-link'), item.failed ? 'Try again' : 'Check for updates', label);
  }
});

test('a recovery by product id asks the runtime without leading zeros', () => {
  const page = openUpdatesPage({ 'trilloapi/updates/checkforupdateswithPID': {} });
  page.window.pageScripts.updates.requestByProductId('00a1');
  page.advance(0);
  assert.equal(lastSent(page, 'trilloapi/updates/checkforupdateswithPID').data.pid, 'a1');
  assert.ok(page.sent('trilloapi/updates/checkforupdates').length >= 1, 'the Updates item was clicked');
});

test('both error dialogs get the Close text of the strings file, and one element only has it as its id', () => {
  const page = openUpdatesPage();
  const strings = page.window.EngineAPI.localization;
  strings.trStatic.closeError = 'Close it';
  strings.localizeAll();
  assert.equal(page.$('[id="closeError"]').length, 1);
  for (const dialog of ['#installError', '#errorDialog']) {
    assert.equal(text(page, dialog + ' .close-dialog'), 'Close it', dialog);
  }
});
