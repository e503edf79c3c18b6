// The page shell's scripts (TrilloEngine.js, PageScripts.js, Devices.js, About.js) in a jsdom
// page: the strings lookups, the page loader, the device list and the About page.
'use strict';

const path = require('node:path');
const test = require('node:test');
const assert = require('node:assert/strict');

// A small strings file per language (en-US and de-DE) instead of the build's.
process.env.VLM_UI_TRANSLATED = path.join(__dirname, 'fixtures', 'translated');
const { loadPage } = require('./harness.js');

const SHELL_SCRIPTS = [
  '/js/vendor/jquery.js',
  '/js/foundation.min.js',
  '/js/TrilloAPI/TrilloAPI.js',
  '/js/TrilloAPI/TrilloEngine.js',
  '/js/TrilloAPI/PageScripts.js',
  '/js/TrilloAPI/Devices.js',
  '/js/TrilloAPI/About.js',
];

// Values made inside the page belong to its own realm: compared as plain data.
function plain(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

function device(id, extra = {}) {
  return Object.assign({
    id, pid: '0x1a2b', productname: 'Arlo ' + id, manufacturer: 'Velmora', supported: true, active: false,
    canactivate: true, parentDevice: 0, childDevice: 0, hidversion: { usb: '1.0' }, serialnumber: 'S' + id,
    serialnumber_headset: '', buildCode: '', buildCodeHeadset: '', isCorded: false, headsetName: '', invalid: false,
  }, extra);
}

// The shell's scripts alone, not started; `world` answers the device requests.
function shellPage(replies = {}, world = { devices: [], status: [] }) {
  const find = (id) => world.devices.find((record) => String(record.id) === String(id));
  const page = loadPage({
    scripts: SHELL_SCRIPTS,
    replies: Object.assign({
      'engineapi/language': { language: 'en-US' },
      'engineapi/localizedstrings': {},
      'engineapi/uiIsReady': {},
      'engineapi/bringtofront': {},
      'trilloapi/configuration/getclientmode': { clientMode: 'normal' },
      'trilloapi/trillo/log': {},
      'trilloapi/trillo/info': { version: '3.4', build: '77' },
      'trilloapi/changes/modules': {},
      'trilloapi/devices/baseevent': {},
      'trilloapi/devices/status': () => world.status.shift() || { plugged: [], unplugged: [] },
      'trilloapi/devices/getlist': () => (world.listFails ? undefined : world.devices),
      'trilloapi/devices/getdevice': (request) => find(request.data.id) || { id: Number(request.data.id), invalid: true },
      'trilloapi/devices/getactive': () => world.devices.find((record) => record.active) || { id: 0, invalid: true },
      'trilloapi/devices/getheadset': { name: '', pid: '', productname: '' },
      'trilloapi/devices/battery': { status: 'nobattery' },
      'trilloapi/devices/isdevicefortabview': { value: false },
      'trilloapi/devices/isDeviceWithHTop': { value: false },
      'trilloapi/updates/getupdate': {},
    }, replies),
  });
  page.world = world;
  return page;
}

// The shell after its start-up (2000 ms after the window's load) and the first status poll.
function startedShell(devices = [], replies = {}) {
  const page = shellPage(replies, { devices, status: [] });
  page.advance(0);
  page.fireLoad();
  page.advance(2000);
  page.advance(600);
  return page;
}

// One more devices/status reply.
function poll(page, reply) {
  page.world.status.push(reply);
  page.advance(2000);
}

function listed(page) {
  return plain(page.$('#deviceList > li').map(function () {
    return page.$(this).data('device').id;
  }).get());
}

function selectedId(page) {
  const selected = page.window.pageScripts.selectedDevice();
  return selected ? selected.id : null;
}

function shownPage(page) {
  return plain(page.$('#content > .page-container').filter(function () {
    return this.style.display !== 'none';
  }).map(function () {
    return this.id;
  }).get());
}

// ---- strings ----

test('strings: the engine names the language; a language without a file or a malformed tag falls back', () => {
  const cases = [
    { named: { language: 'de-DE' }, language: 'de-DE', manufacturer: 'Hersteller' },
    { named: { language: 'nb-NO' }, language: 'en-US', manufacturer: 'Manufacturer' },
    { named: { language: '../../etc/x' }, language: 'en-US', manufacturer: 'Manufacturer' },
    { named: undefined, language: 'en-US', manufacturer: 'Manufacturer' },
  ];
  for (const item of cases) {
    const page = shellPage({ 'engineapi/language': item.named });
    const { EngineAPI } = page.window;
    const handedBack = [];
    EngineAPI.localizedstrings = (map) => handedBack.push(plain(map));
    const fetched = [];
    const ajax = page.window.jQuery.ajax;
    page.window.jQuery.ajax = (request) => {
      if (!request.url.startsWith('http://localhost:8999/')) fetched.push(request.url);
      return ajax(request);
    };
    const strings = EngineAPI.localization;
    assert.equal(strings.init(), true);
    assert.equal(strings.language, item.language, JSON.stringify(item.named));
    assert.equal(strings.getStringByID('datalabel-manufacturer'), item.manufacturer);
    // Only the files of real language tags are asked for.
    assert.equal(fetched.every((url) => /^\.\.\/translated\/UIData-[A-Za-z]{2}-[A-Z]{2}\.xml$/.test(url)), true,
      fetched.join(' '));
    // DeskConsole gets the whole map once.
    assert.equal(handedBack.length, 1);
    assert.equal(handedBack[0]['datalabel-manufacturer'], item.manufacturer);
  }
});

test('strings: the later row of a key wins, attribute rows keep their attribute name, absent keys are undefined', () => {
  const strings = shellPage().window.EngineAPI.localization;
  strings.init();
  assert.equal(strings.getStringByID('menuAbout'), 'About (later row)');
  assert.deepEqual(plain(strings.getStringByID('softwareSettingsTooltip')),
    { name: 'title', value: 'Applies to all devices' });
  assert.equal(strings.getStringByID('no-such-key'), undefined);
});

test('strings: device table by product id (hex or decimal) and by Bluetooth name', () => {
  const strings = shellPage().window.EngineAPI.localization;
  strings.init();
  const generic = { image: 'vlmdevice.png', description: '' };
  const arlo = { name: 'Arlo 20', image: 'arlo-20.png', type: 'Headset', settingsProfileID: '3',
    isRestoreDefaults: 'true', canClearDeviceList: 'false' };
  const byPid = [
    ['0x1A2B', arlo], ['0x1a2b', arlo], ['6699', arlo], ['0x1a2c', arlo],
    ['0xffff', generic], ['', generic], ['1a2b', generic], [undefined, generic],
  ];
  for (const [pid, expected] of byPid) {
    assert.deepEqual(plain(strings.getDeviceData(pid)), expected, String(pid));
  }
  assert.deepEqual(plain(strings.getHeadsetData('VLM Vanta')), {
    name: 'Vanta BT', image: 'vanta.png', type: 'Bluetooth headset', settingsProfileID: '4', productname: 'Vanta BT',
  });
  // Devices without a Bluetooth name have an empty btName: an empty name matches none of them.
  assert.deepEqual(plain(strings.getHeadsetData('')), generic);
  assert.deepEqual(plain(strings.getHeadsetData('Other')), generic);
});

test('strings: error texts by type and code', () => {
  const strings = shellPage().window.EngineAPI.localization;
  strings.init();
  assert.equal(strings.getErrorString(0, 105), 'Charge the headset.');
  assert.equal(strings.getErrorString('0', '5'), strings.getErrorString(0, 105));
  assert.equal(strings.getErrorString(2, 0), 'Download failed.');
  assert.equal(strings.getErrorString(1, 1), 'Unknown error.');
  assert.equal(strings.getErrorString(0, undefined), 'Unknown error.');
});

test('strings: settings profiles, groups and settings', () => {
  const strings = shellPage().window.EngineAPI.localization;
  strings.init();
  assert.deepEqual(plain(strings.getSettings('3').map((setting) => [setting.id, setting.groupID])),
    [['ringToneVoip', '1'], ['powerLevel', '5'], ['ringToneVoip', '5']]);
  // The first setting with the id, in any group.
  assert.equal(strings.getSettingByID('ringToneVoip', 3).title, 'Ring tone');
  assert.equal(strings.getSettingsFromSettingGroup('3', '5').length, 2);
  assert.equal(strings.groupExsists(5, '3'), true);
  assert.equal(strings.groupExsists(7, '3'), false);
  assert.equal(strings.getProfileByID('99'), undefined);
  assert.deepEqual(plain(strings.getSettings('99')), []);
  // Style, class and notes only where the file sets them.
  const ring = strings.getSettingByID('ringToneVoip', '3');
  assert.deepEqual(plain(ring.values), [
    { value: '1', text: 'Tone 1' }, { value: '2', text: 'Tone 2', style: 'bold', class: 'lockIfSelected' }]);
  assert.equal(ring.titleNote, 'ringNote');
  assert.equal('descriptionNote' in ring, false);
  assert.equal('titleNote' in strings.getSettingByID('powerLevel', '3'), false);
});

test('strings: firmware versions as lines of text', () => {
  const strings = shellPage().window.EngineAPI.localization;
  strings.init();
  assert.equal(strings.localizeVersions({ usb: 'ff.ff' }), 'USB: Not available');
  // A component without a label is named as the device names it; markup stays text.
  assert.equal(strings.localizeVersions({ usb: '1.2', base: '<b>3</b>', tuning: '7' }),
    'USB: v.1.2\nBase: v.<b>3</b>\ntuning: v.7');
  assert.equal(strings.localizeVersions({}), '');
});

test('strings: localizeAll writes every element of a key, localizeElement one container', () => {
  const page = shellPage();
  const { $ } = page;
  const strings = page.window.EngineAPI.localization;
  strings.init();
  // A key repeated beside the element that has it as its id goes in data-text-key.
  $('body').append('<div id="one"><span id="product-name">x</span><span id="unknownKey">own text</span>' +
    '<span id="softwareSettingsTooltip">tip</span><span id="1000"></span>' +
    '<button data-text-key="product-name">z</button></div>' +
    '<div id="two"><span id="product-name">y</span><b class="named" data-text-key="aboutLink">b</b></div>');
  strings.localizeElement($('#two'));
  assert.equal($('#one #product-name').text(), 'x');
  assert.equal($('#one button').text(), 'z');
  assert.equal($('#two #product-name').html(), 'Pivra <b>One</b>');
  assert.equal($('#two .named').text(), 'About');
  strings.localizeElement($('#one button'));
  assert.equal($('#one button').html(), 'Pivra <b>One</b>');
  strings.localizeAll();
  assert.equal($('#one #product-name').html(), 'Pivra <b>One</b>');
  assert.equal($('#unknownKey').text(), 'own text');
  assert.equal($('#softwareSettingsTooltip').attr('title'), 'Applies to all devices');
  assert.equal($('#softwareSettingsTooltip').text(), 'tip');
  assert.equal($('[id="1000"]').text(), 'Softphone One');
});

// ---- page loader and dialogs ----

test('page loader: a replaced page hears load = false before the new one hears true; a click shows its page', () => {
  const page = shellPage();
  const { pageScripts } = page.window;
  page.advance(0);
  const calls = [];
  pageScripts.createMenuItem('nodata.html', 'aboutLink', (device, load) => calls.push('nodata ' + load));
  page.advance(0);
  pageScripts.createMenuItem('about.html', 'aboutLink', (device, load) => calls.push('about ' + load),
    () => calls.push('loaded'), () => calls.push('clicked'));
  assert.deepEqual(calls, ['nodata true', 'nodata false']);
  page.advance(0);
  assert.deepEqual(calls, ['nodata true', 'nodata false', 'about true', 'loaded']);
  assert.equal(page.$('#page-aboutLink').length, 1);
  assert.equal(page.$('#page-aboutLink .about-table').length, 1);

  pageScripts.createMenuItem('support.html', 'supportLink', null);
  page.advance(0);
  page.$('#supportLink').trigger('click');
  page.$('#aboutLink').trigger('click');
  assert.deepEqual(shownPage(page), ['page-aboutLink']);
  assert.equal(calls.includes('clicked'), false);
  page.advance(200);
  assert.equal(calls.filter((call) => call === 'clicked').length, 1);
});

// The shell with the About and Support items and a settings page whose Apply and Cancel are
// enabled (changes pending).
function shellWithPendingSettings() {
  const page = shellPage();
  page.advance(0);
  page.fireLoad();
  page.window.pageScripts.createMenuItem('nodata.html', 'aboutLink', null);
  page.window.pageScripts.createMenuItem('support.html', 'supportLink', null);
  page.advance(0);
  page.$('#content').append('<div id="fakeSettings"><button class="settings-apply">Apply</button>' +
    '<button class="settings-cancel">Cancel</button></div>');
  return page;
}

test('page loader: leaving a page with unapplied settings asks first, then answers and goes on', () => {
  const page = shellWithPendingSettings();
  const { $ } = page;
  // Its Cancel drops the changes.
  const answered = [];
  $('.settings-cancel').on('click', () => {
    answered.push('cancel');
    $('.settings-apply, .settings-cancel').prop('disabled', true);
  });
  $('#supportLink').trigger('click');
  page.advance(1000);
  assert.equal($('#leavingSettingsPage').hasClass('open'), true);
  assert.deepEqual(shownPage(page), []);

  $('#leavingSettingsDialogCancel').trigger('click');
  page.advance(1000);
  assert.deepEqual(answered, ['cancel']);
  assert.equal($('#leavingSettingsPage').hasClass('open'), false);
  assert.deepEqual(shownPage(page), ['page-supportLink']);
});

test('page loader: an answer that asks for its own confirmation holds the interrupted step until it ends', () => {
  const page = shellWithPendingSettings();
  const { pageScripts } = page.window;
  const { $ } = page;
  // An Apply that confirms first (as the special settings' write does): the changes stay pending
  // while its dialog is open.
  $('.settings-apply').on('click', () => pageScripts.openDialog('errorDialog'));
  // (All within the 2000 ms before the shell's own start-up.)
  $('#supportLink').trigger('click');
  page.advance(200);
  $('#leavingSettingsDialogApply').trigger('click');
  page.advance(900);
  assert.equal($('#errorDialog').hasClass('open'), true);
  assert.equal($('#leavingSettingsPage').hasClass('open'), false);
  assert.deepEqual(shownPage(page), []);

  // The confirmed write ends: the changes are gone, and the Support page follows.
  $('.settings-apply, .settings-cancel').prop('disabled', true);
  pageScripts.closeDialog('errorDialog');
  page.advance(400);
  assert.equal($('#leavingSettingsPage').hasClass('open'), false);
  assert.deepEqual(shownPage(page), ['page-supportLink']);
});

test('dialogs: close-dialog buttons close their dialog; showError puts strings markup in, nodes as they are', () => {
  const page = shellPage();
  const { pageScripts } = page.window;
  const { $ } = page;
  // The window's load event makes the document ready here, and with it the dialogs.
  page.fireLoad();
  page.advance(0);
  const events = [];
  pageScripts.showError('Title <i>x</i>', page.document.createTextNode('<b>device</b>'), () => events.push('closed'));
  page.advance(1000);
  assert.equal($('#errorDialog').hasClass('open'), true);
  assert.equal($('#errorDialogTitle i').length, 1);
  assert.equal($('#errorDialogText').text(), '<b>device</b>');
  assert.equal($('#errorDialogText b').length, 0);
  // Neither Escape nor a click beside it closes the dialog.
  $('body').trigger(page.window.jQuery.Event('keyup', { which: 27 }));
  $('.reveal-modal-bg').trigger('click');
  page.advance(1000);
  assert.equal($('#errorDialog').hasClass('open'), true);
  $('#errorDialog .close-dialog').trigger('click');
  page.advance(1000);
  assert.equal($('#errorDialog').hasClass('open'), false);
  assert.deepEqual(events, ['closed']);
});

test('zebraRows paints the shown rows alternately and header rows grey', () => {
  const page = shellPage();
  const { $ } = page;
  $('body').append('<table class="zebra"><thead><tr id="h"><th>h</th></tr></thead><tbody>' +
    '<tr id="a"><td>a</td></tr><tr id="gone" style="display:none"><td>-</td></tr>' +
    '<tr id="b"><td>b</td></tr><tr id="c"><td>c</td></tr></tbody></table>');
  page.window.pageScripts.zebraRows('zebra', 'tr');
  const colours = ['h', 'a', 'b', 'c'].map((id) => page.document.getElementById(id).style.backgroundColor);
  assert.deepEqual(colours, ['rgb(249, 249, 249)', 'rgb(255, 255, 255)', 'rgb(249, 249, 249)', 'rgb(255, 255, 255)']);
  assert.equal(page.document.getElementById('gone').style.backgroundColor, '');
});

// ---- device list ----

test('device list: after a reload the first listing comes from devices/getlist; the active device is selected', () => {
  const page = startedShell([device(1), device(2, { active: true })]);
  assert.equal(selectedId(page), 2);
  assert.deepEqual(listed(page), [1]);
  assert.deepEqual(shownPage(page), ['page-aboutLink']);
  assert.equal(page.$('#page-aboutLink .about-device-name').text(), 'Arlo 2');
  assert.equal(page.$('#deviceListMarker').hasClass('hidden'), false);
  assert.equal(page.$('#loading').css('display'), 'none');
});

test('device list: a reply without changes only drops devices that getlist no longer returns', () => {
  const page = startedShell([device(1, { active: true }), device(2), device(3)]);
  assert.deepEqual(listed(page), [2, 3]);
  page.world.devices.splice(1, 1);
  poll(page, { plugged: [], unplugged: [] });
  assert.deepEqual(listed(page), [3]);
  // A failed getlist says nothing: the list stays.
  page.world.listFails = true;
  poll(page, { plugged: [], unplugged: [] });
  assert.deepEqual(listed(page), [3]);
  assert.equal(selectedId(page), 1);
});

test('device list: a single unsupported device lists nothing and shows About; no device shows the no-device state', () => {
  const page = startedShell([]);
  assert.equal(selectedId(page), null);
  assert.equal(page.$('#selectedDevice .device-name').text(), 'No device selected');
  assert.equal(page.$('#selectedDevice').hasClass('inactive'), true);
  assert.equal(page.$('#page-aboutLink .nodata-page').length, 1);
  assert.equal(page.$('#deviceListMarker').hasClass('hidden'), true);

  page.$('#supportLink').trigger('click');
  const unsupported = device(5, { supported: false });
  page.world.devices.push(unsupported);
  poll(page, { plugged: [unsupported], unplugged: [] });
  assert.deepEqual(listed(page), []);
  assert.equal(selectedId(page), null);
  assert.deepEqual(shownPage(page), ['page-aboutLink']);
});

test('device list: one plugged device is selected; unplugging moves on to the next, then to no device', () => {
  const page = startedShell([device(1, { active: true })]);
  const second = device(2, { productname: 'Second' });
  page.world.devices.push(second);
  poll(page, { plugged: [second], unplugged: [] });
  assert.equal(selectedId(page), 2);
  assert.deepEqual(listed(page), [1]);

  const [first] = page.world.devices.splice(0, 1);
  poll(page, { plugged: [], unplugged: [first] });
  assert.equal(selectedId(page), 2);
  assert.deepEqual(listed(page), []);

  page.world.devices.splice(0, 1);
  poll(page, { plugged: [], unplugged: [second] });
  assert.equal(selectedId(page), null);
  assert.equal(page.$('#page-aboutLink .nodata-page').length, 1);
  assert.equal(page.$('#restoreDefaultsLink').closest('li').hasClass('hidden'), true);
});

test('device list: sessionrestarted clears the list and lists the reply', () => {
  const page = startedShell([device(1, { active: true }), device(2)]);
  page.world.devices = [device(7), device(8, { active: true })];
  poll(page, { plugged: page.world.devices, unplugged: [], sessionrestarted: true });
  assert.equal(selectedId(page), 8);
  assert.deepEqual(listed(page), [7]);
});

test('device list: uiIsReady is sent once, 2000 ms after the first processed reply', () => {
  const page = shellPage({}, { devices: [device(1, { active: true })], status: [] });
  page.advance(0);
  page.fireLoad();
  page.advance(2000);
  page.advance(150);
  assert.equal(page.sent('engineapi/uiIsReady').length, 0);
  page.advance(1900);
  assert.equal(page.sent('engineapi/uiIsReady').length, 0);
  page.advance(100);
  assert.equal(page.sent('engineapi/uiIsReady').length, 1);
  poll(page, { plugged: [], unplugged: [], sessionrestarted: true });
  page.advance(6000);
  assert.equal(page.sent('engineapi/uiIsReady').length, 1);
});

test('device list: a device plugged in while settings are unapplied waits for the answer', () => {
  const page = startedShell([device(1, { active: true })]);
  const { $ } = page;
  $('#content').append('<div><button class="settings-apply">Apply</button></div>');
  $('.settings-apply').on('click', function () {
    $(this).prop('disabled', true);
  });
  const second = device(2);
  page.world.devices.push(second);
  poll(page, { plugged: [second], unplugged: [] });
  assert.equal($('#leavingSettingsPage').hasClass('open'), true);
  assert.deepEqual(listed(page), []);
  $('#leavingSettingsDialogApply').trigger('click');
  page.advance(1000);
  assert.equal($('.settings-apply').prop('disabled'), true);
  assert.equal(selectedId(page), 2);
  assert.deepEqual(listed(page), [1]);
});

test('device list: names from devices are text in the drop-down, the top bar and the About page', () => {
  const name = '<img src=x onerror="window.injected=1">';
  const page = startedShell([device(1, { active: true, productname: name }), device(2, { productname: name })]);
  const { $ } = page;
  assert.equal($('img[src="x"]').length, 0);
  assert.equal($('#selectedDevice .device-name').text(), name);
  assert.equal($('#deviceList .device-entry-name').text(), name);
  assert.equal($('#page-aboutLink .about-device-name').text(), name);
  assert.equal(page.window.injected, undefined);
});

test('device list: entries show the attached headset\'s name and are sorted', () => {
  const page = startedShell([device(1, { active: true }), device(2, { productname: 'b10' }),
    device(3, { productname: 'b9' }), device(4, { productname: 'Zed' })], {
    'trilloapi/devices/getheadset': (request) => (request.data.id === '4' ?
      { name: 'hs', pid: '0xab1', productname: 'Alpha' } : { name: '', pid: '', productname: '' }),
    'trilloapi/devices/correctheadsetname': { productNameWithM: ' M' },
  });
  assert.deepEqual(plain(page.$('#deviceList .device-entry-name').map(function () {
    return page.$(this).text();
  }).get()), ['Alpha M', 'b9', 'b10']);
});

test('showDeviceAbout: a product id selects its device and shows About; "0" only shows About', () => {
  const replies = {
    'trilloapi/devices/getdeviceidfrompidandpath': (request) => ({ id: request.data.pid === '0x0ab1' ? 2 : 0 }),
  };
  const page = startedShell([device(1, { active: true }), device(2, { pid: '0x0ab1' })], replies);
  page.$('#supportLink').trigger('click');
  page.window.EngineAPI.fireCommand('showDeviceAboutWithPid', '0');
  assert.equal(selectedId(page), 1);
  assert.deepEqual(shownPage(page), ['page-aboutLink']);
  // The tray's form: the product id as a number (2737 is 0x0ab1); the runtime's own form works too.
  for (const pid of [2737, '0x0ab1']) {
    const fresh = startedShell([device(1, { active: true }), device(2, { pid: '0x0ab1' })], replies);
    fresh.$('#supportLink').trigger('click');
    fresh.window.EngineAPI.fireCommand('showDeviceAboutWithPid', pid);
    fresh.advance(0);
    assert.equal(selectedId(fresh), 2, String(pid));
    assert.deepEqual(shownPage(fresh), ['page-aboutLink']);
  }
});

// ---- About page ----

test('About: product ids as four hex digits', () => {
  const { about } = shellPage().window.pageScripts;
  for (const [pid, shown] of [['0x2a3', '02a3'], ['0xac27', 'ac27'], ['0X1F', '1F'], ['', ''], [undefined, '']]) {
    assert.equal(about.formatProductId(pid), shown, String(pid));
  }
});

test('About: battery display per reply', () => {
  const page = shellPage();
  page.window.EngineAPI.localization.init();
  const { about } = page.window.pageScripts;
  const usb = device(1);
  const corded = device(1, { isCorded: true });
  const withHeadset = device(1, { headsetName: 'HS' });
  const cases = [
    [{ status: 'success', fromInfo: true, batteryPercent: 60, talkTimeH: 3, talkTimeMin: 5 }, usb,
      { shown: true, label: 'datalabel-battery-talktime', bar: true, width: 60, text: '3h 5min', level: 'success' }],
    [{ status: 'success', fromInfo: true, batteryPercent: 20, talkTimeH: 0, talkTimeMin: 40 }, usb,
      { shown: true, label: 'datalabel-battery-talktime', bar: true, width: 20, text: '0h 40min', level: 'alert' }],
    [{ status: 'success', batteryLevelSpecific: 75 }, withHeadset,
      { shown: true, label: 'datalabel-battery-BatteryLevel', bar: true, width: 75, text: '75%', level: 'success' }],
    [{ status: 'success' }, corded,
      { shown: true, label: 'datalabel-battery-BatteryLevel', bar: true, width: 0, text: '0%', level: 'alert' }],
    [{ status: 'success', batteryLevel: 0, batteryLevelSpecific: 50 }, usb, { shown: false }],
    [{ status: 'success', batteryLevel: 2, batteryLevelSpecific: 50 }, usb,
      { shown: true, label: 'datalabel-battery-talktime', bar: true, width: 50, text: '50%', level: 'success' }],
    [{ status: 'nobattery' }, usb, { shown: false }],
    [{ status: 'nodevice' }, usb, { shown: false, stopPoll: true }],
    [{ status: 'unknown' }, usb, { shown: true, label: 'datalabel-battery-BatteryLevel', bar: false,
      text: 'Not available' }],
    [[], usb, { shown: false }],
  ];
  for (const [reply, record, view] of cases) {
    assert.deepEqual(plain(about.batteryView(reply, record)), view, JSON.stringify(reply));
  }
});

test('About: the primary-device row needs two devices that can be primary and no mass update', () => {
  const { about } = shellPage().window.pageScripts;
  const active = device(1, { active: true });
  const other = device(2);
  const notPrimary = device(3, { canactivate: false });
  const cases = [
    [active, [other], false, 2, { shown: true, value: 'yes', edit: true }],
    [other, [active], false, 2, { shown: true, value: 'no', edit: true }],
    [notPrimary, [active, other], false, 2, { shown: true, value: 'na', edit: false }],
    [active, [notPrimary], false, 1, { shown: false }],
    [active, [other], true, 0, { shown: false }],
    [null, [other], false, 1, { shown: false }],
  ];
  for (const [selected, others, massDfu, count, row] of cases) {
    assert.equal(about.primaryCount(selected, others, massDfu), count);
    assert.deepEqual(plain(about.primaryRow(selected, count, massDfu)), row);
  }
});

test('About: serial numbers, build codes, firmware and connections of the page', () => {
  const base = device(1, {
    active: true, serialnumber: 'B-1', serialnumber_headset: '<i>H-1</i>', buildCode: '', buildCodeHeadset: '',
    hidversion: { usb: '1.2', base: 'ff.ff' }, childDevice: 2, mobileConnected: true, headsetsInConference: 3,
    headsetName: 'HS 1',
  });
  const headset = device(2, { productname: 'Child', parentDevice: 1 });
  const page = startedShell([base, headset], {
    'trilloapi/updates/getupdate': { id: 'FW-1', isUpdateValid: true },
    'trilloapi/devices/battery': { status: 'success', fromInfo: true, batteryPercent: 80, talkTimeH: 5, talkTimeMin: 0 },
  });
  const about = page.$('#page-aboutLink');
  assert.equal(about.find('.value-serial').html(), 'B-1 (base)<br>&lt;i&gt;H-1&lt;/i&gt; (headset)');
  assert.equal(about.find('.row-buildcode').hasClass('hidden'), true);
  assert.equal(about.find('.firmware-summary').text(), 'All components |');
  assert.deepEqual(plain(about.find('.firmware-list li').map(function () {
    return this.textContent;
  }).get()), ['USB: v.1.2', 'Base: Not available']);
  assert.equal(about.find('.update-mark').hasClass('hidden'), false);
  assert.equal(about.find('.connection-first').text().trim(), 'Computer');
  assert.equal(about.find('.connection-second').text().trim(), 'Child');
  assert.equal(about.find('.connection-mobile').hasClass('hidden'), false);
  assert.equal(about.find('.conference-count').text(), '3');
  assert.equal(about.find('.row-battery').hasClass('hidden'), false);
  assert.equal(about.find('.battery-text').text(), '5h 0min');
  assert.equal(about.find('.row-primary').hasClass('hidden'), false);
  assert.equal(about.find('.primary-value').text(), 'Yes');
  // The child's name selects the child.
  about.find('.connection-second a').trigger('click');
  page.advance(0);
  assert.equal(selectedId(page), 2);
  assert.equal(page.$('#page-aboutLink .connection-first').text().trim(), 'Arlo 1');
});

test('About: a corded device\'s battery keeps updating after a headset-state change', () => {
  let percent = 50;
  const corded = device(1, { active: true, isCorded: true });
  const page = startedShell([corded], {
    'trilloapi/devices/battery': () => ({ status: 'success', batteryLevelSpecific: percent }),
  });
  assert.equal(page.$('#page-aboutLink .battery-text').text(), '50%');
  page.window.TrilloAPI.Changes.forceEvent('headsetStateChanged');
  page.advance(0);
  percent = 80;
  page.advance(3500);
  assert.equal(page.$('#page-aboutLink .battery-text').text(), '80%');
});

test('About: a Bluetooth headset and its adapter get a tab each, each with its own battery', () => {
  const adapter = device(1, { active: true, productname: 'Adapter', childDevice: 2, pid: '0x0ab0',
    serialnumber_headset: 'S2' });
  const headset = device(2, { productname: 'Headset', parentDevice: 1, pid: '0x0ab1', canactivate: false });
  const page = startedShell([adapter, headset], {
    'trilloapi/devices/isdevicefortabview': { value: true },
    'trilloapi/devices/isBluetoothAdapter': (request) => ({ value: request.data.pid === '0x0ab0' }),
    'trilloapi/devices/battery': (request) => ({ status: 'success', fromInfo: true, batteryPercent: 40,
      talkTimeH: Number(request.data.id), talkTimeMin: 0 }),
  });
  const { $ } = page;
  assert.equal(selectedId(page), 1);
  assert.deepEqual(plain($('#page-aboutLink .about-tab').map(function () {
    return this.textContent;
  }).get()), ['Headset', 'Adapter']);
  const blocks = $('#page-aboutLink .about-device');
  assert.deepEqual(plain(blocks.map(function () {
    return [$(this).find('.about-device-name').text(), this.style.display !== 'none',
      $(this).find('.battery-text').text()];
  }).get()), ['Headset', false, '2h 0min', 'Adapter', true, '1h 0min']);
  // The adapter leaves the headset's serial number to the headset's tab.
  assert.deepEqual(plain(blocks.map(function () {
    return $(this).find('.value-serial').text();
  }).get()), ['S2', 'S1']);
  $('#page-aboutLink .about-tab a').first().trigger('click');
  assert.deepEqual(plain(blocks.map(function () {
    return this.style.display !== 'none';
  }).get()), [true, false]);
  const polled = () => new Set(page.sent('trilloapi/devices/battery').map((request) => request.data.id));
  page.advance(3000);
  assert.deepEqual([...polled()].sort(), ['1', '2']);
});

test('About: headset and firmware changes of the shown device refresh the page', () => {
  const flags = [];
  const page = startedShell([device(1, { active: true, hidversion: { usb: '1.0' } }), device(2)], {
    'trilloapi/changes/modules': () => flags.shift() || {},
    'trilloapi/devices/getfirmwareversions': { usb: '2.0', base: 'ff.ff' },
  });
  const { $ } = page;
  page.world.devices[0].productname = 'Renamed <b>x</b>';
  flags.push({ headsetStateChanged: true });
  page.advance(1500);
  assert.equal($('#page-aboutLink .about-device-name').text(), 'Renamed <b>x</b>');
  assert.equal($('#selectedDevice .device-name').text(), 'Renamed <b>x</b>');
  assert.equal($('#page-aboutLink b, #topbar b').length, 0);

  flags.push({ firmwareVersionChanged: true });
  page.advance(1500);
  assert.equal($('#page-aboutLink .firmware-summary').text(), 'All components |');
  assert.equal($('#page-aboutLink .firmware-list li').length, 2);
});

test('About: in mass-update mode the Settings menu, the battery and the primary-device row stay hidden', () => {
  const page = startedShell([device(1, { active: true }), device(2)], {
    'trilloapi/configuration/getclientmode': { clientMode: 'massdfu' },
    'trilloapi/devices/battery': { status: 'success', fromInfo: true, batteryPercent: 80, talkTimeH: 5, talkTimeMin: 0 },
  });
  const { $ } = page;
  assert.equal(page.window.pageScripts.state.isMassDfu, true);
  assert.equal($('#settingsMenu').hasClass('hidden'), true);
  assert.equal($('#page-aboutLink .about-device-name').text(), 'Arlo 1');
  assert.equal($('#page-aboutLink .row-battery').hasClass('hidden'), true);
  assert.equal($('#page-aboutLink .row-primary').hasClass('hidden'), true);
  page.advance(6000);
  assert.equal(page.sent('trilloapi/devices/battery').length, 0);
});

test('About: the battery poll runs every 3000 ms for the shown device and ends with "nodevice"', () => {
  let status = 'nobattery';
  const page = startedShell([device(1, { active: true })], {
    'trilloapi/devices/battery': () => ({ status }),
  });
  const before = page.sent('trilloapi/devices/battery').length;
  page.advance(6000);
  assert.equal(page.sent('trilloapi/devices/battery').length, before + 2);
  assert.equal(page.sent('trilloapi/devices/battery').at(-1).data.id, '1');
  status = 'nodevice';
  page.advance(3000);
  const stopped = page.sent('trilloapi/devices/battery').length;
  page.advance(9000);
  assert.equal(page.sent('trilloapi/devices/battery').length, stopped);
});

test('About: choosing the primary device sends setactive with the chosen id', () => {
  const page = startedShell([device(1, { active: true }), device(2, { productname: 'Other' })], {
    'trilloapi/devices/setactive': (request) => {
      page.world.devices.forEach((record) => {
        record.active = String(record.id) === request.data.id;
      });
      return {};
    },
  });
  const { $ } = page;
  $('#page-aboutLink .primary-edit').trigger('click');
  page.advance(1000);
  assert.equal($('#selectPrimaryDevice').hasClass('open'), true);
  assert.deepEqual(plain($('#primaryDeviceChoices label').map(function () {
    return this.textContent;
  }).get()), ['Arlo 1', 'Other']);
  assert.equal($('#primaryDeviceChoices input:checked').val(), '1');
  $('#primaryDeviceChoices input[value="2"]').prop('checked', true);
  $('#buttonMakePrimaryOk').trigger('click');
  page.advance(1000);
  assert.equal(page.sent('trilloapi/devices/setactive').at(-1).data.id, '2');
  assert.equal($('#page-aboutLink .primary-value').text(), 'No');
  assert.equal($('#deviceList .primary-tiny').hasClass('hidden'), false);
});
