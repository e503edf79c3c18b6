'use strict';

// The Support page's script on its own markup and dialogs, with the shell, the strings and the
// update flow stood in for: what it shows, what it asks the runtime and DeskConsole, and which
// dialogs and update-flow entry points it uses.
process.env.TZ = 'UTC';

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage, contentFile } = require('./harness.js');

const STRINGS = {
  'data-battery-talktime-Unavailable': 'Not available',
  proMode: 'Managed',
  liteMode: 'Lite',
  optionOn: 'On',
  optionOff: 'Off',
  okButton: 'OK',
  strUnableToUpdate2: 'Unable to update',
  ErrorNoDevice: 'No device found',
  noDeviceOrDeviceOnBT: 'Connect the device with a cable.',
  overallResultDescriptionIssuesFound: 'Problems found.',
  overallResultDescriptionNoIssuesFound: 'No problems found.',
};

function supportDialogs() {
  const dialogs = contentFile('/html/dialogs.html');
  const start = dialogs.indexOf('<!-- support dialogs -->');
  const end = dialogs.indexOf('<!-- end support dialogs -->');
  assert.ok(start >= 0 && end > start, 'dialogs.html has the support section');
  return dialogs.slice(start, end);
}

// What the shell puts into the page's container: the body of the page's document.
function pageBody(markup) {
  const body = /<body[^>]*>([\s\S]*)<\/body>/i.exec(markup);
  assert.ok(body, 'the page is a document with a body');
  return body[1];
}

const DEFAULT_REPLIES = {
  'trilloapi/trillo/connectioninfo': {
    clientMode: 'lite', tenantid: 'T-1', networkShare: '/srv/share', clientUsername: 'ada', clientHostname: 'pc1',
    lastPollSuccess: 0, lastPollAttempt: 0, nextPollAttempt: 0, formatString: 'HH:mm',
  },
  'trilloapi/configuration/getuserpreferences': {
    preferences: { callControl: { value: 'true', locked: false, isConstant: false, wireless: false } },
  },
  'trilloapi/configuration/setuserpreferences': {},
  'trilloapi/configuration/isLocalDFULocked': { locked: false },
  'trilloapi/devices/isdfuallowed': { allowed: true },
  'trilloapi/devices/isBluetoothAdapter': { value: false },
  'trilloapi/updates/candoupdate': { candoupdate: true },
  'trilloapi/updates/checkPrerequisites': { status: 'ok' },
  'trilloapi/changes/modules': {},
  'trilloapi/trillo/log': {},
  'trilloapi/trillo/clearLogs': {},
  'trilloapi/trillo/validation': {},
  'trilloapi/trillo/getCloudValidationOverallResult': { hasError: false },
  'trilloapi/trillo/createCSVTempFile': { TempCSVFilePath: '/run/tmp/x/results.csv' },
  'engineapi/collectlog': { status: 'success' },
  'engineapi/saveCloudValidationResults': { status: 'canceled' },
};

const DEVICE = { id: 3, pid: '0xac27', productname: 'Halden 8', language: 'de-DE' };

// The page loaded as the shell loads it: markup in its container, the dialogs beside it, then
// supportLoaded(device, true). `device` is the About page's device (null: none).
function supportPage({ replies = {}, device = DEVICE } = {}) {
  const html = '<!DOCTYPE html><html><body>' +
    '<a id="updatesLink" href="#">Updates</a> <a id="supportLink" href="#">Support</a>' +
    '<span id="troubleshootIndicator" class="hidden">Troubleshooting</span>' +
    '<div id="page-supportLink">' + pageBody(contentFile('/html/support.html')) + '</div>' +
    '<div id="dialogArea">' + supportDialogs() + '</div></body></html>';
  const page = loadPage({
    html,
    scripts: ['/js/vendor/jquery.js', '/js/TrilloAPI/TrilloAPI.js', '/js/TrilloAPI/PageScripts.js',
      '/js/TrilloAPI/SupportPageScripts.js'],
    replies: Object.assign({}, DEFAULT_REPLIES, replies),
  });
  const w = page.window;
  // The page is set up here as the shell would have it: the shell's own start-up stays out.
  w.pageScripts.documentReady = () => {};
  page.opened = [];
  page.flow = [];
  w.EngineAPI.localization = {
    language: 'en-US',
    getStringByID: (key) => STRINGS[key],
    getErrorString: (type, code) => `error ${type}/${code}`,
  };
  w.pageScripts.state = { deviceOnAboutPage: device };
  w.pageScripts.openDialog = (id) => page.opened.push(id);
  w.pageScripts.closeDialog = (id, onClosed) => {
    page.opened.push('closed ' + id);
    if (onClosed) onClosed();
  };
  w.pageScripts.updates = {
    canGoOverTheAir: (pid) => page.flow.push(['canGoOverTheAir', pid]) && page.overTheAir === true,
    useOverTheAirVariant: (wireless) => page.flow.push(['variant', wireless]),
    showPrerequisitesError: (reply) => page.flow.push(['prerequisites', reply.ErrorCode]),
    openFirmwareConfirmation: (update) => page.flow.push(['confirm', JSON.parse(JSON.stringify(update))]),
    showInstallError: (title, reason, wireless) => page.flow.push(['installError', title, reason, wireless]),
    requestByProductId: (entry) => page.flow.push(['byProductId', entry]),
  };
  w.pageScripts.supportLoaded(device, true);
  page.advance(0);
  page.text = (selector) => page.$(selector).text();
  page.disabled = (selector) => page.$(selector).prop('disabled');
  page.hidden = (selector) => page.$(selector).hasClass('hidden');
  return page;
}

test('poll times: "-" for never, otherwise the date and the time in the reply\'s format', () => {
  const page = supportPage();
  const { formatPollTime, formatTime } = page.window.pageScripts.support;
  // 1970-01-02 13:05:09 UTC.
  const seconds = 86400 + 13 * 3600 + 5 * 60 + 9;
  const date = new Date(seconds * 1000);
  assert.equal(formatPollTime(0, 'HH:mm'), '-');
  assert.equal(formatPollTime(undefined, 'HH:mm'), '-');
  assert.equal(formatPollTime(seconds, 'HH:mm'), '01-02-1970, 13:05');
  assert.equal(formatPollTime(seconds, ''), '01-02-1970, 1:05:09 pm');
  const cases = [
    ['h:mm:ss tt', '1:05:09 pm'],
    ['hh:MM TT', '01:05 PM'],
    ['H.m.s t T', '13.5.9 p P'],
    ["HH 'h' mm \"o'clock\"", '13 h 05 o\'clock'],
    ['dd/d yy yyyy', '02/2 70 1970'],
    ['dddd ddd', 'Friday Fri'],
    ['mmmm mmm', 'January Jan'],
  ];
  for (const [format, expected] of cases) assert.equal(formatTime(date, format), expected, format);
  assert.equal(formatTime(new Date(Date.UTC(1970, 0, 1, 0, 7)), 'h:mm tt'), '12:07 am');
});

test('connection status: values as text, unavailable when empty, rows by client mode', () => {
  const page = supportPage({
    replies: {
      'trilloapi/trillo/connectioninfo': {
        clientMode: 'pro', tenantid: '', authenticationSucceeded: '1', authenticationUrl: 'https://mgmt.example',
        networkShare: '', clientUsername: '<img src=x onerror="window.hacked=1">', clientHostname: 'pc1',
        lastPollSuccess: 133500, lastPollAttempt: 133500, nextPollAttempt: 0, formatString: 'HH:mm',
      },
    },
  });
  assert.equal(page.text('#supportTenantId'), 'Not available');
  assert.equal(page.text('#supportClientMode'), 'Managed');
  assert.equal(page.text('#supportUserName'), '<img src=x onerror="window.hacked=1">');
  assert.equal(page.$('#page-supportLink img[src=x]').length, 0);
  assert.equal(page.text('#supportHostName'), 'pc1');
  assert.equal(page.hidden('.support-server-row'), false);
  assert.equal(page.hidden('.support-share-row'), true);
  assert.equal(page.text('#supportAuthUrl'), 'https://mgmt.example');
  assert.ok(page.$('#supportAuthMark').hasClass('icon-check'));
  assert.equal(page.text('#supportLastPollSuccess'), '01-02-1970, 13:05');
  assert.ok(page.$('#supportLastPollMark').hasClass('icon-check'));
  assert.equal(page.text('#supportNextPollAttempt'), '-');
  // The managed mode offers the environment test.
  assert.equal(page.disabled('#supportRunTest'), false);

  // A failed check, then the mode changes: the share row instead, the test withdrawn.
  const { showConnectionInfo } = page.window.pageScripts.support;
  showConnectionInfo({ clientMode: 'pro', authenticationSucceeded: '', lastPollSuccess: 133500, lastPollAttempt: 133600 });
  assert.ok(page.$('#supportAuthMark').hasClass('icon-close'));
  assert.ok(page.$('#supportLastPollMark').hasClass('icon-close'));
  showConnectionInfo({ clientMode: 'lite', networkShare: '/srv/share', lastPollAttempt: 0 });
  assert.equal(page.text('#supportClientMode'), 'Lite');
  assert.equal(page.hidden('.support-server-row'), true);
  assert.equal(page.hidden('.support-share-row'), false);
  assert.equal(page.text('#supportNetworkShare'), '/srv/share');
  assert.equal(page.$('#supportLastPollMark').attr('class'), 'support-mark');
  assert.equal(page.disabled('#supportRunTest'), true);
  // A section folds away under its header, turning its chevron.
  const header = page.$('#supportConnectionSection .support-section-header');
  header.trigger('click');
  assert.equal(page.hidden('#supportConnectionSection .support-section-body'), true);
  assert.ok(page.$('#supportConnectionSection .support-chevron').hasClass('icon-chevron-down'));
  header.trigger('click');
  assert.equal(page.hidden('#supportConnectionSection .support-section-body'), false);
  assert.ok(page.$('#supportConnectionSection .support-chevron').hasClass('icon-chevron-up'));
  // connectionInfoChanged reads the status again.
  const before = page.sent('trilloapi/trillo/connectioninfo').length;
  page.window.TrilloAPI.Changes.forceEvent('connectionInfoChanged');
  page.advance(0);
  assert.equal(page.sent('trilloapi/trillo/connectioninfo').length, before + 1);
});

test('Browse is offered only for a shown device that may be updated from a local file', () => {
  const cases = [
    { name: 'allowed and not locked', device: DEVICE, replies: {}, enabled: true },
    { name: 'locked centrally', device: DEVICE, replies: { 'trilloapi/configuration/isLocalDFULocked': { locked: true } },
      enabled: false },
    { name: 'not allowed', device: DEVICE, replies: { 'trilloapi/devices/isdfuallowed': { allowed: false } },
      enabled: false },
    { name: 'no device', device: null, replies: {}, enabled: false },
  ];
  for (const { name, device, replies, enabled } of cases) {
    const page = supportPage({ device, replies });
    page.$('#supportLink').trigger('click');
    assert.equal(page.disabled('#browseBtn'), !enabled, name);
  }
  // Not while a call is in progress; offered again after it.
  const page = supportPage();
  page.$('#supportLink').trigger('click');
  page.replies.set('trilloapi/updates/candoupdate', { candoupdate: false });
  page.advance(1100);
  assert.equal(page.disabled('#browseBtn'), true);
  page.$('#supportLink').trigger('click');
  assert.equal(page.disabled('#browseBtn'), true);
  page.replies.set('trilloapi/updates/candoupdate', { candoupdate: true });
  page.advance(1100);
  assert.equal(page.disabled('#browseBtn'), false);
});

test('a chosen archive becomes the current update and opens the confirmation when the runtime agrees', () => {
  const archive = { status: 'success', mode: 'dmLocal', pid: '0xac27', id: -10001, path: '/tmp/fw.zip', maxDuration: 25 };
  const page = supportPage({ replies: { 'engineapi/browseLocal': archive } });
  page.$('#supportLink').trigger('click');
  page.$('#browseBtn').trigger('click');
  assert.equal(page.sent('trilloapi/updates/checkPrerequisites')[0].data.pid, 'ac27');
  const confirm = page.flow.find((step) => step[0] === 'confirm');
  assert.ok(confirm, JSON.stringify(page.flow));
  assert.equal(confirm[1].path, '/tmp/fw.zip');
  assert.equal(confirm[1].dfuparamLang, 'de-DE');
  assert.equal(confirm[1].dfuparamIsWireless, undefined);
  assert.deepEqual(page.flow.find((step) => step[0] === 'variant'), ['variant', false]);
  assert.equal(page.window.EngineAPI.currentUpdate.id, -10001);

  // Over the air, for an adapter (its archive carries no language), refused by the prerequisites.
  const wireless = supportPage({
    replies: {
      'engineapi/browseLocal': archive,
      'trilloapi/devices/isBluetoothAdapter': { value: true },
      'trilloapi/updates/checkPrerequisites': { status: 'failed', ErrorType: 0, ErrorCode: 5 },
    },
  });
  wireless.overTheAir = true;
  wireless.$('#supportLink').trigger('click');
  wireless.$('#browseBtn').trigger('click');
  const current = wireless.window.EngineAPI.currentUpdate;
  assert.equal(current.dfuparamIsWireless, true);
  assert.equal(current.dfuparamLang, undefined);
  assert.deepEqual(wireless.flow.filter((step) => step[0] !== 'canGoOverTheAir'),
    [['variant', true], ['prerequisites', 5]]);
});

test('an archive that is no firmware shows the install error; a cancelled choice shows nothing', () => {
  const page = supportPage({ replies: { 'engineapi/browseLocal': { status: 'fail', pid: '0' } } });
  page.$('#supportLink').trigger('click');
  page.$('#browseBtn').trigger('click');
  assert.deepEqual(page.flow, [['installError', 'Unable to update', 'error 0/6', false]]);

  const cancelled = supportPage({ replies: { 'engineapi/browseLocal': { status: 'canceled' } } });
  cancelled.$('#supportLink').trigger('click');
  cancelled.$('#browseBtn').trigger('click');
  assert.deepEqual(cancelled.flow, []);
  assert.deepEqual(cancelled.opened, []);
  assert.equal(cancelled.sent('trilloapi/updates/checkPrerequisites').length, 0);
});

test('product id: the button follows four characters, and the runtime\'s answer picks the dialog', () => {
  const page = supportPage();
  const entry = page.$('#supportProductId');
  const type = (value) => entry.val(value).trigger('keyup');
  type('ab12');
  assert.equal(page.disabled('#supportProductIdButton'), true, 'not before the first click into the entry');
  entry.trigger('click');
  type('ab1');
  assert.equal(page.disabled('#supportProductIdButton'), true);
  type('ab12');
  assert.equal(page.disabled('#supportProductIdButton'), false);
  type('ab123');
  assert.equal(page.disabled('#supportProductIdButton'), true);

  const cases = [
    { reply: { isSupported: true, isAvailable: true }, opened: ['productIDConfirmed'], flow: [], cleared: true },
    { reply: { isSupported: true, isAvailable: false }, opened: [], cleared: false,
      flow: [['installError', 'No device found', 'Connect the device with a cable.', false]] },
    { reply: { isSupported: false, isAvailable: false }, opened: ['unknownProductID'], flow: [], cleared: false },
  ];
  for (const { reply, opened, flow, cleared } of cases) {
    page.replies.set('trilloapi/devices/isdevicesupportedforotarepair', reply);
    page.opened.length = 0;
    page.flow.length = 0;
    type('0b12');
    page.$('#supportProductIdButton').trigger('click');
    assert.equal(page.sent('trilloapi/devices/isdevicesupportedforotarepair').pop().data.pid, '0b12');
    assert.deepEqual(page.opened, opened, JSON.stringify(reply));
    assert.deepEqual(page.flow, flow, JSON.stringify(reply));
    assert.equal(entry.val() === '', cleared);
  }
  // The confirmed id goes to the update flow's request by product id.
  page.replies.set('trilloapi/devices/isdevicesupportedforotarepair', { isSupported: true, isAvailable: true });
  type('0b12');
  page.$('#supportProductIdButton').trigger('click');
  page.flow.length = 0;
  page.$('#supportProductIdUpdate').trigger('click');
  assert.deepEqual(page.flow, [['byProductId', '0b12']]);
  assert.ok(page.opened.includes('closed productIDConfirmed'));
  // The shell's hook empties the entry.
  type('ab12');
  page.window.pageScripts.support.clearProductId();
  assert.equal(entry.val(), '');
  assert.equal(page.disabled('#supportProductIdButton'), true);
});

test('software log: Save As sends the chosen kind, and the controls follow the log maker', () => {
  const page = supportPage();
  page.$('#supportLink').trigger('click');
  page.$('#supportLogFull').prop('checked', true);
  page.$('#supportSaveLog').trigger('click');
  page.advance(0);
  page.$('#supportLogBasic').prop('checked', true);
  page.$('#supportSaveLog').trigger('click');
  page.advance(0);
  assert.deepEqual(page.sent('engineapi/collectlog').map((request) => request.data.full), ['true', 'false']);

  const controls = ['#supportLogBasic', '#supportLogFull', '#supportSaveLog', '#browseBtn'];
  page.window.EngineAPI.fireCommand('logMakerStarted');
  for (const control of controls) assert.equal(page.disabled(control), true, control);
  assert.equal(page.hidden('#supportSaveLog .support-button-text'), true);
  assert.equal(page.hidden('#supportSaveLog .support-busy'), false);
  // Disabled, Save As sends nothing.
  page.$('#supportSaveLog').trigger('click');
  page.advance(0);
  assert.equal(page.sent('engineapi/collectlog').length, 2);

  page.window.EngineAPI.fireCommand('logMakerEnded');
  for (const control of controls) assert.equal(page.disabled(control), false, control);
  assert.equal(page.hidden('#supportSaveLog .support-button-text'), false);
  const logged = page.sent('trilloapi/trillo/log').map((request) => request.data.message);
  assert.ok(logged.includes('LogMakerStarted callback') && logged.includes('LogMakerEnded callback'), logged.join());

  // Clearing the logs asks first.
  page.$('#supportClearLogs').trigger('click');
  assert.deepEqual(page.opened, ['clearLogsDialog']);
  assert.equal(page.sent('trilloapi/trillo/clearLogs').length, 0);
  page.$('#supportClearLogsOk').trigger('click');
  assert.equal(page.sent('trilloapi/trillo/clearLogs').length, 1);
});

test('troubleshooting mode: the choice is written only from its dialog, and calls lock it', () => {
  const page = supportPage();
  // The runtime keeps what is written.
  page.replies.set('trilloapi/configuration/setuserpreferences', (request) => {
    page.replies.set('trilloapi/configuration/getuserpreferences',
      { preferences: { callControl: { value: request.data.callControl, locked: false, isConstant: false } } });
    return {};
  });
  const select = page.$('#callControl');
  assert.equal(select.val(), 'true');
  assert.equal(page.$('#callControl option[value=true]').text(), 'Off \u2022');

  // Turning it on: the dialog's "on" texts; Enable writes it and shows the indicator.
  select.val('false').trigger('change');
  assert.deepEqual(page.opened, ['troubleshootOnOff']);
  assert.equal(page.hidden('#troubleshootOnOff .support-troubleshoot-on'), false);
  assert.equal(page.hidden('#troubleshootOnOff .support-troubleshoot-off'), true);
  assert.equal(page.sent('trilloapi/configuration/setuserpreferences').length, 0);
  page.$('#supportTroubleshootEnable').trigger('click');
  page.advance(0);
  const written = page.sent('trilloapi/configuration/setuserpreferences');
  assert.equal(written.length, 1);
  assert.deepEqual({ ...written[0].data }, { callControl: 'false' });
  assert.equal(page.hidden('#troubleshootIndicator'), false);

  // Turning it off and cancelling: nothing written, the current value shown again.
  select.val('true').trigger('change');
  assert.equal(page.hidden('#troubleshootOnOff .support-troubleshoot-off'), false);
  page.$('#supportTroubleshootCancel').trigger('click');
  assert.equal(select.val(), 'false');
  assert.equal(page.sent('trilloapi/configuration/setuserpreferences').length, 1);

  // While a call is in progress the choice is disabled.
  page.replies.set('trilloapi/updates/candoupdate', { candoupdate: false });
  page.advance(1100);
  assert.equal(page.disabled('#callControl'), true);
  page.replies.set('trilloapi/updates/candoupdate', { candoupdate: true });
  page.advance(1100);
  assert.equal(page.disabled('#callControl'), false);
  assert.equal(page.hidden('#supportCallControlLocked'), true);

  // Locked by the administrator: shown with its note, never changeable.
  page.replies.set('trilloapi/configuration/getuserpreferences',
    { preferences: { callControl: { value: 'true', locked: true, isConstant: false } } });
  page.window.TrilloAPI.Changes.forceEvent('userConfigChanged');
  page.advance(1100);
  assert.equal(select.val(), 'true');
  assert.equal(page.disabled('#callControl'), true);
  assert.equal(page.hidden('#supportCallControlLocked'), false);
});

test('troubleshooting mode: a write that fails puts the choice and the indicator back', () => {
  for (const failure of ['request', 'refusal']) {
    const page = supportPage();
    if (failure === 'request') {
      page.replies.delete('trilloapi/configuration/setuserpreferences');
    } else {
      page.replies.set('trilloapi/configuration/setuserpreferences', { error: 'the preference "callControl" is locked' });
    }
    page.$('#callControl').val('false').trigger('change');
    page.$('#supportTroubleshootEnable').trigger('click');
    page.advance(0);
    page.advance(0);
    assert.equal(page.sent('trilloapi/configuration/setuserpreferences').length, 1, failure);
    assert.equal(page.$('#callControl').val(), 'true', failure);
    assert.equal(page.hidden('#troubleshootIndicator'), true, failure);
  }
});

test('environment test: run, result by the runtime\'s verdict, export through DeskConsole', () => {
  const page = supportPage({
    replies: { 'trilloapi/trillo/connectioninfo': { clientMode: 'pro', lastPollSuccess: 0 } },
  });
  assert.equal(page.disabled('#supportRunTest'), false);
  page.$('#supportRunTest').trigger('click');
  assert.equal(page.sent('trilloapi/trillo/validation').length, 1);
  assert.equal(page.disabled('#supportRunTest'), true);
  assert.equal(page.disabled('#supportExportResults'), true);
  assert.equal(page.hidden('#supportTestResult'), false);
  assert.equal(page.hidden('#supportTestProgress'), false);
  assert.equal(page.text('#supportTestTime'), '-');

  page.replies.set('trilloapi/trillo/getCloudValidationOverallResult', { hasError: true });
  page.window.TrilloAPI.Changes.forceEvent('cloudValidationFinished');
  assert.equal(page.hidden('#supportTestProgress'), true);
  assert.ok(page.$('#supportTestIcon').hasClass('icon-close'));
  assert.equal(page.text('#supportTestText'), 'Problems found.');
  assert.match(page.text('#supportTestTime'), /^\d\d-\d\d-\d{4} \| \d{1,2}:\d\d (am|pm)$/);
  assert.equal(page.disabled('#supportRunTest'), false);
  assert.equal(page.disabled('#supportExportResults'), false);

  page.$('#supportExportResults').trigger('click');
  page.advance(0);
  const saved = page.sent('engineapi/saveCloudValidationResults');
  assert.equal(saved.length, 1);
  assert.equal(saved[0].data.TempCSVFilePath, '/run/tmp/x/results.csv');

  page.window.TrilloAPI.Changes.forceEvent('cloudValidationExited');
  assert.equal(page.disabled('#supportRunTest'), true);
  page.window.TrilloAPI.Changes.forceEvent('cloudValidationInitialized');
  assert.equal(page.disabled('#supportRunTest'), false);

  // Out of the managed mode the test stays disabled, whatever the runtime reports.
  page.replies.set('trilloapi/trillo/connectioninfo', { clientMode: 'lite', lastPollSuccess: 0 });
  page.window.TrilloAPI.Changes.forceEvent('connectionInfoChanged');
  page.advance(0);
  assert.equal(page.disabled('#supportRunTest'), true);
  for (const event of ['cloudValidationInitialized', 'cloudValidationFinished']) {
    page.window.TrilloAPI.Changes.forceEvent(event);
    page.advance(0);
    assert.equal(page.disabled('#supportRunTest'), true, event);
  }
});
