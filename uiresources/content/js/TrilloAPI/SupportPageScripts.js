// SupportPageScripts.js: the Support page (support.html) and its dialogs.
//
// Help and contact links, a firmware update from a local archive, the recovery of a device by its
// product id, the troubleshooting mode (the callControl preference), the software log, the state
// of the connection to the management server and its environment test.
//
// The shell calls pageScripts.supportLoaded(device, load) when the page's markup is in place;
// pageScripts.support.clearProductId() empties the product-id entry (device changes, Updates).
// Texts from the runtime (connection values, names) are written as text, never as markup.
(function (global) {
  'use strict';

  var pageScripts = global.pageScripts = global.pageScripts || {};

  var CANDOUPDATE_POLL = 'candoupdate';
  var DEFAULT_TIME_FORMAT = 'h:mm:ss tt';
  var PRODUCT_ID_LENGTH = 4;
  // Local archives of this family never carry the language of the device shown: an adapter's
  // firmware has no voice prompts of its own.
  var NO_LANGUAGE_FAMILY_TEST = 'isBluetoothAdapter';

  var state = {
    listening: false,
    formatString: '',
    clientMode: '',
    canDoUpdate: true,
    callControlLocked: false,
    currentPreferences: null,
    pendingCallControl: null,
    productIdTouched: false,
    confirmedProductId: '',
    testRunning: false,
    logMaking: false
  };

  function $() {
    return global.jQuery.apply(null, arguments);
  }

  // ---- texts ----

  function localization() {
    return global.EngineAPI && global.EngineAPI.localization;
  }

  function unavailableText() {
    return pageScripts.text('data-battery-talktime-Unavailable', '-');
  }

  // ---- dialogs ----

  function openDialog(id) {
    if (typeof pageScripts.openDialog === 'function') {
      pageScripts.openDialog(id);
    } else {
      $('#' + id).foundation('reveal', 'open');
    }
  }

  function closeDialog(id, onClosed) {
    if (typeof pageScripts.closeDialog === 'function') {
      pageScripts.closeDialog(id, onClosed);
      return;
    }
    $('#' + id).foundation('reveal', 'close');
    if (typeof onClosed === 'function') {
      onClosed();
    }
  }

  function updatesApi() {
    return pageScripts.updates || {};
  }

  // The install error of the update flow, by cable unless wireless.
  function showInstallError(title, reason, wireless) {
    var updates = updatesApi();
    if (typeof updates.showInstallError === 'function') {
      updates.showInstallError(title, reason, !!wireless);
    } else if (typeof pageScripts.showError === 'function') {
      pageScripts.showError(title, reason);
    }
  }

  // ---- time texts ----

  function pad(number, width) {
    var digits = String(number);
    while (digits.length < width) {
      digits = '0' + digits;
    }
    return digits;
  }

  var ENGLISH_DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
  var ENGLISH_MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September',
    'October', 'November', 'December'];

  function uiLanguage() {
    var strings = localization();
    return strings && strings.language ? strings.language : 'en-US';
  }

  function dateName(date, options, english) {
    try {
      return date.toLocaleDateString(uiLanguage(), options);
    } catch (error) {
      return options.weekday === 'short' || options.month === 'short' ? english.slice(0, 3) : english;
    }
  }

  // Longer tokens first, so that "hh" is not read as two "h".
  var TIME_TOKENS = ['dddd', 'ddd', 'dd', 'd', 'mmmm', 'mmm', 'mm', 'm', 'MM', 'M', 'hh', 'h', 'HH', 'H', 'ss', 's',
    'tt', 't', 'TT', 'T', 'yyyy', 'yy'];

  function tokenText(token, date) {
    var hours = date.getHours();
    var twelve = hours % 12 === 0 ? 12 : hours % 12;
    switch (token) {
      case 'h': return String(twelve);
      case 'hh': return pad(twelve, 2);
      case 'H': return String(hours);
      case 'HH': return pad(hours, 2);
      case 'm': case 'M': return String(date.getMinutes());
      case 'mm': case 'MM': return pad(date.getMinutes(), 2);
      case 's': return String(date.getSeconds());
      case 'ss': return pad(date.getSeconds(), 2);
      case 't': return hours < 12 ? 'a' : 'p';
      case 'tt': return hours < 12 ? 'am' : 'pm';
      case 'T': return hours < 12 ? 'A' : 'P';
      case 'TT': return hours < 12 ? 'AM' : 'PM';
      case 'd': return String(date.getDate());
      case 'dd': return pad(date.getDate(), 2);
      case 'ddd': return dateName(date, { weekday: 'short' }, ENGLISH_DAYS[date.getDay()]);
      case 'dddd': return dateName(date, { weekday: 'long' }, ENGLISH_DAYS[date.getDay()]);
      case 'mmm': return dateName(date, { month: 'short' }, ENGLISH_MONTHS[date.getMonth()]);
      case 'mmmm': return dateName(date, { month: 'long' }, ENGLISH_MONTHS[date.getMonth()]);
      case 'yy': return pad(date.getFullYear() % 100, 2);
      case 'yyyy': return String(date.getFullYear());
      default: return token;
    }
  }

  // A time in the system's time-format notation; text in quotes is kept as it is.
  function formatTime(date, format) {
    var pattern = format ? String(format) : DEFAULT_TIME_FORMAT;
    var out = '';
    var i = 0;
    while (i < pattern.length) {
      var c = pattern.charAt(i);
      if (c === '\'' || c === '"') {
        var end = pattern.indexOf(c, i + 1);
        if (end < 0) {
          end = pattern.length;
        }
        out += pattern.slice(i + 1, end);
        i = end + 1;
        continue;
      }
      var token = null;
      for (var t = 0; t < TIME_TOKENS.length && token === null; ++t) {
        if (pattern.substr(i, TIME_TOKENS[t].length) === TIME_TOKENS[t]) {
          token = TIME_TOKENS[t];
        }
      }
      if (token === null) {
        out += c;
        i += 1;
      } else {
        out += tokenText(token, date);
        i += token.length;
      }
    }
    return out;
  }

  function formatDate(date) {
    return pad(date.getMonth() + 1, 2) + '-' + pad(date.getDate(), 2) + '-' + pad(date.getFullYear(), 4);
  }

  // Seconds since 1970-01-01 UTC as the page shows them; 0 (never) is "-".
  function formatPollTime(seconds, format) {
    var value = Number(seconds);
    if (!isFinite(value) || value <= 0) {
      return '-';
    }
    var date = new Date(value * 1000);
    return formatDate(date) + ', ' + formatTime(date, format);
  }

  // ---- connection status ----

  function valueOrUnavailable(value) {
    return value === undefined || value === null || value === '' ? unavailableText() : String(value);
  }

  function setMark(selector, success) {
    var mark = $(selector);
    mark.removeClass('icon-check icon-close text-success text-alert');
    if (success === true) {
      mark.addClass('icon-check text-success');
    } else if (success === false) {
      mark.addClass('icon-close text-alert');
    }
  }

  function showConnectionInfo(reply) {
    if (!reply || typeof reply !== 'object' || Array.isArray(reply)) {
      return;
    }
    state.formatString = typeof reply.formatString === 'string' ? reply.formatString : '';
    state.clientMode = typeof reply.clientMode === 'string' ? reply.clientMode : '';
    var pro = state.clientMode === 'pro';

    $('#supportTenantId').text(valueOrUnavailable(reply.tenantid));
    $('#supportClientMode').text(state.clientMode ? pageScripts.text(state.clientMode + 'Mode', unavailableText())
      : unavailableText());
    $('#supportUserName').text(valueOrUnavailable(reply.clientUsername));
    $('#supportHostName').text(valueOrUnavailable(reply.clientHostname));

    $('.support-server-row').toggleClass('hidden', !pro);
    $('.support-share-row').toggleClass('hidden', pro);
    $('#supportAuthUrl').text(valueOrUnavailable(reply.authenticationUrl));
    setMark('#supportAuthMark', Object.prototype.hasOwnProperty.call(reply, 'authenticationSucceeded')
      ? String(reply.authenticationSucceeded) === '1' : null);
    $('#supportNetworkShare').text(valueOrUnavailable(reply.networkShare));

    $('#supportLastPollSuccess').text(formatPollTime(reply.lastPollSuccess, state.formatString));
    $('#supportLastPollAttempt').text(formatPollTime(reply.lastPollAttempt, state.formatString));
    var attempted = Number(reply.lastPollAttempt) > 0;
    setMark('#supportLastPollMark', attempted ? Number(reply.lastPollSuccess) === Number(reply.lastPollAttempt) : null);
    $('#supportNextPollAttempt').text(formatPollTime(reply.nextPollAttempt, state.formatString));

    if (!pro) {
      $('#supportRunTest').prop('disabled', true);
    }
  }

  function readConnectionInfo(done) {
    global.TrilloAPI.trillo.connectioninfo(null, function (reply) {
      showConnectionInfo(reply);
      if (typeof done === 'function') {
        done(reply);
      }
    });
  }

  // ---- environment test ----

  // The test runs only against a managed server: outside the "pro" mode Run stays disabled.
  function setTestButtons(enabled) {
    $('#supportRunTest').prop('disabled', !enabled || state.clientMode !== 'pro');
    $('#supportExportResults').prop('disabled', !enabled);
  }

  function runTest() {
    if ($('#supportRunTest').prop('disabled')) {
      return;
    }
    setTestButtons(false);
    state.testRunning = true;
    $('#supportTestResult').removeClass('hidden');
    $('#supportTestProgress').removeClass('hidden');
    setMark('#supportTestIcon', null);
    $('#supportTestIcon').text('-');
    $('#supportTestTime').text('-');
    $('#supportTestText').text('-');
    var reply = global.TrilloAPI.trillo.validation();
    if (reply && reply.error) {
      // Refused (not in the managed mode): no result will come.
      state.testRunning = false;
      $('#supportTestResult').addClass('hidden');
      $('#supportRunTest').prop('disabled', state.clientMode !== 'pro');
    }
  }

  function testFinished() {
    var reply = global.TrilloAPI.trillo.getCloudValidationOverallResult();
    var now = new Date();
    state.testRunning = false;
    $('#supportTestResult').removeClass('hidden');
    $('#supportTestProgress').addClass('hidden');
    $('#supportTestTime').text(formatDate(now) + ' | ' + formatTime(now, 'h:mm tt'));
    var failed = !!(reply && reply.hasError);
    $('#supportTestIcon').text('');
    setMark('#supportTestIcon', !failed);
    $('#supportTestText').html(pageScripts.text(failed ? 'overallResultDescriptionIssuesFound'
      : 'overallResultDescriptionNoIssuesFound', ''));
    setTestButtons(true);
  }

  function exportResults() {
    if ($('#supportExportResults').prop('disabled')) {
      return;
    }
    var tempFile = global.TrilloAPI.trillo.createCSVTempFile();
    if (tempFile && typeof tempFile === 'object' && !Array.isArray(tempFile) && !tempFile.error) {
      global.EngineAPI.saveCloudValidationResults(tempFile);
    }
  }

  // ---- software log ----

  function setLogControls(enabled) {
    $('input[name="supportLogType"]').prop('disabled', !enabled);
    $('#supportSaveLog').prop('disabled', !enabled);
    $('#supportSaveLog .support-button-text').toggleClass('hidden', !enabled);
    $('#supportSaveLog .support-busy').toggleClass('hidden', enabled);
    if (enabled) {
      refreshBrowse();
    } else {
      $('#browseBtn').prop('disabled', true);
    }
  }

  function logMakerStarted() {
    pageScripts.log('debug', 'LogMakerStarted callback');
    state.logMaking = true;
    setLogControls(false);
  }

  function logMakerEnded() {
    pageScripts.log('debug', 'LogMakerEnded callback');
    state.logMaking = false;
    setLogControls(true);
  }

  function saveLog() {
    if ($('#supportSaveLog').prop('disabled')) {
      return;
    }
    var full = $('input[name="supportLogType"]:checked').val() === 'true';
    global.EngineAPI.collectlog(full);
  }

  function clearLogs() {
    global.TrilloAPI.trillo.clearLogs();
    closeDialog('clearLogsDialog');
  }

  // ---- local firmware archive ----

  // The device the About page shows, or null.
  function aboutDevice() {
    var shown = pageScripts.state && pageScripts.state.deviceOnAboutPage;
    if (shown && typeof shown === 'object') {
      return shown;
    }
    var selected = typeof pageScripts.selectedDevice === 'function' ? pageScripts.selectedDevice() : null;
    return selected && typeof selected === 'object' ? selected : null;
  }

  function hexDigits(pid) {
    var digits = String(pid === undefined || pid === null ? '' : pid);
    return /^0x/i.test(digits) ? digits.slice(2) : digits;
  }

  function localUpdateAllowed(device) {
    if (!device || device.pid === undefined) {
      return false;
    }
    var allowed = global.TrilloAPI.devices.isdfuallowed({ pid: device.pid });
    if (!allowed || allowed.allowed !== true) {
      return false;
    }
    var locked = global.TrilloAPI.configuration.isLocalDFULocked();
    return !!locked && locked.locked === false;
  }

  function refreshBrowse() {
    var enabled = !state.logMaking && state.canDoUpdate && localUpdateAllowed(aboutDevice());
    $('#browseBtn').prop('disabled', !enabled);
  }

  function inNoLanguageFamily(pid) {
    var reply = global.TrilloAPI.devices.modelTest(NO_LANGUAGE_FAMILY_TEST, pid);
    return !!reply && reply.value === true;
  }

  // A local archive the user chose: it becomes the current update and, when the runtime agrees,
  // runs through the update flow's confirmation.
  function startLocalUpdate(update, device) {
    var updates = updatesApi();
    var wireless = typeof updates.canGoOverTheAir === 'function' && !!updates.canGoOverTheAir(update.pid);
    if (wireless) {
      update.dfuparamIsWireless = true;
    } else {
      delete update.dfuparamIsWireless;
    }
    if (typeof updates.useOverTheAirVariant === 'function') {
      updates.useOverTheAirVariant(wireless);
    }
    if (device.language && !inNoLanguageFamily(update.pid)) {
      update.dfuparamLang = device.language;
    }
    global.EngineAPI.currentUpdate = update;
    var prerequisites = global.TrilloAPI.updates.checkPrerequisites({ pid: hexDigits(update.pid) });
    if (!prerequisites || prerequisites.status !== 'ok') {
      if (typeof updates.showPrerequisitesError === 'function') {
        updates.showPrerequisitesError(prerequisites || {});
      }
      return;
    }
    pageScripts.log('debug', 'Update selected. Show confirmation dialog');
    if (typeof updates.openFirmwareConfirmation === 'function') {
      updates.openFirmwareConfirmation(update);
    } else {
      openDialog('confirmFWDlg');
    }
  }

  function browseLocal() {
    if ($('#browseBtn').prop('disabled')) {
      return;
    }
    var device = aboutDevice();
    if (!localUpdateAllowed(device)) {
      refreshBrowse();
      return;
    }
    var reply = global.EngineAPI.browseLocal();
    if (!reply || typeof reply !== 'object') {
      return;
    }
    if (reply.status === 'success') {
      startLocalUpdate(reply, device);
    } else if (reply.status === 'fail') {
      showInstallError(pageScripts.text('strUnableToUpdate2', ''), pageScripts.errorText(0, 6), false);
    }
  }

  // ---- recovery by product id ----

  function clearProductId() {
    $('#supportProductId').val('');
    $('#supportProductIdButton').prop('disabled', true);
  }

  function productIdKeyUp() {
    if (state.productIdTouched) {
      $('#supportProductIdButton').prop('disabled', String($('#supportProductId').val()).length !== PRODUCT_ID_LENGTH);
    }
  }

  function checkProductId() {
    if ($('#supportProductIdButton').prop('disabled')) {
      return;
    }
    var entered = String($('#supportProductId').val());
    pageScripts.log('debug', 'User entered pid: ' + entered);
    var reply = global.TrilloAPI.devices.isdevicesupportedforotarepair({ pid: entered }) || {};
    if (reply.isSupported === true && reply.isAvailable === true && entered.length === PRODUCT_ID_LENGTH) {
      state.confirmedProductId = entered;
      clearProductId();
      openDialog('productIDConfirmed');
    } else if (reply.isSupported === true && reply.isAvailable !== true) {
      showInstallError(pageScripts.text('ErrorNoDevice', ''), pageScripts.text('noDeviceOrDeviceOnBT', ''), false);
    } else {
      openDialog('unknownProductID');
    }
  }

  // The update button of productIDConfirmed: the runtime offers the update in the list.
  function requestUpdateByProductId() {
    var entered = state.confirmedProductId;
    closeDialog('productIDConfirmed');
    var updates = updatesApi();
    if (typeof updates.requestByProductId === 'function') {
      updates.requestByProductId(entered);
    }
  }

  // ---- troubleshooting mode ----

  function setTroubleshootIndicator(on) {
    if (typeof pageScripts.showTroubleshootIndicator === 'function') {
      pageScripts.showTroubleshootIndicator(on);
    } else {
      $('#troubleshootIndicator').toggleClass('hidden', !on);
    }
  }

  function updateCallControlEnabled() {
    $('#callControl').prop('disabled', state.callControlLocked || !state.canDoUpdate);
  }

  function showCallControl(showIndicator) {
    var preference = state.currentPreferences && state.currentPreferences.callControl;
    if (!preference) {
      return;
    }
    var value = String(preference.value) === 'false' ? 'false' : 'true';
    $('#callControl').val(value);
    state.callControlLocked = !!(preference.locked || preference.isConstant);
    $('#supportCallControlLocked').toggleClass('hidden', !preference.locked);
    updateCallControlEnabled();
    if (showIndicator) {
      setTroubleshootIndicator(value === 'false');
    }
  }

  function readPreferences(done) {
    global.TrilloAPI.configuration.getuserpreferences(null, function (reply) {
      if (reply && reply.preferences && typeof reply.preferences === 'object') {
        state.currentPreferences = reply.preferences;
        showCallControl(true);
      }
      if (typeof done === 'function') {
        done();
      }
    });
  }

  function callControlChanged() {
    var value = $('#callControl').val() === 'false' ? 'false' : 'true';
    state.pendingCallControl = value;
    $('#troubleshootOnOff .support-troubleshoot-on').toggleClass('hidden', value !== 'false');
    $('#troubleshootOnOff .support-troubleshoot-off').toggleClass('hidden', value !== 'true');
    openDialog('troubleshootOnOff');
  }

  function writeCallControl(turnOn) {
    var pending = state.pendingCallControl;
    state.pendingCallControl = null;
    closeDialog('troubleshootOnOff');
    if (pending === null) {
      return;
    }
    // Whatever the runtime did with the change, the page shows what it holds afterwards: a write
    // that failed puts the choice and the indicator back.
    var readAgain = function () {
      readPreferences();
      if (pageScripts.softwareSettings && typeof pageScripts.softwareSettings.readPreferences === 'function') {
        pageScripts.softwareSettings.readPreferences();
      }
    };
    global.TrilloAPI.configuration.setuserpreferences({ callControl: pending }, readAgain, function () {
      pageScripts.log('error', 'Writing callControl failed');
      readAgain();
    });
    setTroubleshootIndicator(turnOn);
  }

  function cancelCallControl() {
    state.pendingCallControl = null;
    closeDialog('troubleshootOnOff');
    showCallControl(false);
  }

  // ---- page ----

  function toggleSection() {
    var section = $(this).closest('.support-section');
    var body = section.children('.support-section-body');
    var collapse = !section.hasClass('collapsed');
    section.toggleClass('collapsed', collapse);
    body.toggleClass('hidden', collapse);
    section.find('.support-chevron').toggleClass('icon-chevron-up', !collapse).toggleClass('icon-chevron-down', collapse);
  }

  function optionTexts() {
    $('#callControl option').each(function () {
      var key = this.getAttribute('data-option-key');
      var value = key ? pageScripts.text(key, null) : null;
      if (value !== null) {
        // The default choice is marked as in every software setting.
        $(this).text(String(value) + (this.getAttribute('data-default') === 'true' ? ' \u2022' : ''));
      }
    });
  }

  // The Support menu item was clicked.
  function pageOpened() {
    clearProductId();
    refreshBrowse();
  }

  function bind(selector, event, handler) {
    $(selector).off(event + '.support').on(event + '.support', handler);
  }

  function bindPage() {
    bind('.support-section-header', 'click', toggleSection);
    bind('#browseBtn', 'click', browseLocal);
    bind('#supportLocalUpdateLearnMore', 'click', function (event) {
      event.preventDefault();
      openDialog('learnMoreLocalUpdate');
    });
    bind('#supportTroubleshootLearnMore', 'click', function (event) {
      event.preventDefault();
      openDialog('supportTroubleshoot');
    });
    bind('#supportProductId', 'click', function () {
      state.productIdTouched = true;
    });
    bind('#supportProductId', 'keyup', productIdKeyUp);
    bind('#supportProductIdButton', 'click', checkProductId);
    bind('#supportProductIdUpdate', 'click', requestUpdateByProductId);
    bind('#callControl', 'change', callControlChanged);
    bind('#supportTroubleshootEnable', 'click', function () {
      writeCallControl(true);
    });
    bind('#supportTroubleshootDisable', 'click', function () {
      writeCallControl(false);
    });
    bind('#supportTroubleshootCancel', 'click', cancelCallControl);
    bind('#supportSaveLog', 'click', saveLog);
    bind('#supportClearLogs', 'click', function () {
      openDialog('clearLogsDialog');
    });
    bind('#supportClearLogsOk', 'click', clearLogs);
    bind('#supportRunTest', 'click', runTest);
    bind('#supportExportResults', 'click', exportResults);
  }

  function onCanDoUpdate(reply) {
    var could = state.canDoUpdate;
    state.canDoUpdate = !(reply && reply.candoupdate === false);
    updateCallControlEnabled();
    if (could !== state.canDoUpdate) {
      refreshBrowse();
    }
  }

  // Listeners that live as long as the shell: registered once, whatever reloads the page.
  function listenOnce() {
    if (state.listening) {
      return;
    }
    state.listening = true;
    var api = global.TrilloAPI;
    api.updates.addEventListener(CANDOUPDATE_POLL, onCanDoUpdate);
    global.EngineAPI.registerCommand('logMakerStarted', logMakerStarted);
    global.EngineAPI.registerCommand('logMakerEnded', logMakerEnded);
    api.Changes.register('connectionInfoChanged', function () {
      readConnectionInfo();
    });
    api.Changes.register('cloudValidationInitialized', function () {
      if (!state.testRunning) {
        setTestButtons(true);
        $('#supportExportResults').prop('disabled', $('#supportTestResult').hasClass('hidden'));
      }
    });
    api.Changes.register('cloudValidationExited', function () {
      $('#supportRunTest').prop('disabled', true);
    });
    api.Changes.register('cloudValidationFinished', testFinished);
    api.Changes.register('userConfigChanged', function () {
      if (state.pendingCallControl === null) {
        readPreferences();
      }
    });
    // The indicator in the top bar opens this page, as the Support item does.
    global.jQuery(global.document).on('click.support', '#supportLink', pageOpened);
  }

  pageScripts.supportLoaded = function (device, load) {
    if (!load) {
      return;
    }
    $('#supportRunTest').prop('disabled', true);
    optionTexts();
    bindPage();
    clearProductId();
    listenOnce();
    readConnectionInfo();
    readPreferences();
    // In the managed mode the test is offered at once: its "initialized" event may have been
    // reported before this page listened.
    readConnectionInfo(function (reply) {
      var pro = !!reply && reply.clientMode === 'pro';
      if (pro && !state.testRunning) {
        $('#supportRunTest').prop('disabled', false);
      } else if (!pro) {
        $('#supportRunTest').prop('disabled', true);
      }
    });
  };

  pageScripts.support = {
    clearProductId: clearProductId,
    pageOpened: pageOpened,
    refreshBrowse: refreshBrowse,
    formatTime: formatTime,
    formatPollTime: formatPollTime,
    showConnectionInfo: showConnectionInfo
  };
}(this));
