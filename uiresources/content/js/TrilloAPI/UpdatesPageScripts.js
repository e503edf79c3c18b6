// UpdatesPageScripts.js: the Updates page and the update flow that every page uses.
//
// The page lists the updates the runtime offers and the attached devices that cannot be updated
// here. The dialogs of the "updates dialogs" section carry every update, wherever it was started:
// confirmation, the check for programs that must be closed first, progress, success, a run that
// had nothing to write, failure, retry, and the recovery of a device whose firmware is damaged. The runtime downloads and writes
// the updates; the page only asks, starts and watches.
//
// Entry points (pageScripts.updates):
// - startDamagedDevicePoll(), refresh(), onMenuClick(): called by the page shell;
// - startWithPrerequisites(record): an offered update (a getupdates record);
// - startUpdate([currentUpdate]): sends updates/start for EngineAPI.currentUpdate;
// - showPrerequisitesError(reply): a checkPrerequisites reply that is not "ok";
// - canGoOverTheAir(pid): whether an update can reach the device without a cable;
// - useOverTheAirVariant(flag), setConfirmDuration(minutes): prepare the dialogs;
// - openFirmwareConfirmation(update), openLanguageConfirmation(update): set the current update
//   and open confirmFWDlg or confirmLngFWDlg (its Begin Update runs the rest of the flow);
// - showInstallError(title, reason, overTheAir), settingsReloaded(), checkServer(),
//   requestByProductId(entry).
//
// Texts from devices and servers (product names, versions, release notes, descriptions) are
// always inserted as text; only the strings file's own texts are inserted as markup.
(function (global) {
  'use strict';

  var pageScripts = global.pageScripts = global.pageScripts || {};
  var updates = pageScripts.updates = pageScripts.updates || {};

  var POLL_MS = 1000;
  var SPINNER_RESTART_MS = 3000;
  var SERVER_CHECK_LIMIT_MS = 9000;
  var OK_DELAY_MS = 5000;
  var QUIT_DIALOG_DELAY_MS = 1000;
  var REPAIR_DELAY_MS = 1000;
  var DETAILS_SLIDE_MS = 100;
  var FIXED_DURATION = 40;
  var DAY_MINUTES = 1440;
  // The family whose headsets take firmware only over their own cable, not through the adapter.
  var CABLE_ONLY_HEADSET_TEST = 'isBluetoothHeadset';
  var INSTALLER_WINDOWS = ['Velmora Pivra Software Setup', 'Velmora WMI Provider Setup'];

  // Error pairs the flow tests (type 0).
  var TOO_MANY_DEVICES = 1;
  var PERIPHERAL_DEVICE = 2;
  var NO_DEVICE = 3;
  var LOW_BATTERY = 5;
  var TRANSFER_ERROR = 9;
  var WRONG_DEVICE = 103;
  var LOW_BATTERY_OTA = 105;
  var UNSUPPORTED_VERSION = 106;

  var UPDATE_DIALOGS = '#confirmFWDlg, #confirmLngFWDlg, #confirmSWDlg, #progress, #quitLyncDlg, ' +
    '#installError, #installInfo, #installInfoRepair';

  // Page-wide state: one update runs at a time.
  var state = {
    rowTemplate: null,
    offered: [],
    inProgress: null,
    overTheAir: false,
    lastStatus: null,
    shownPercentage: 0,
    statusPoll: null,
    toxicPoll: null,
    okTimer: null,
    completed: false,
    settingsReloaded: false,
    canDoUpdate: true,
    listenersRegistered: false,
    damagedPollStarted: false,
    repairDevice: null,
    check: null
  };

  function jq() {
    return global.jQuery;
  }

  function api() {
    return global.TrilloAPI;
  }

  // ---- texts ----

  function localization() {
    return global.EngineAPI && global.EngineAPI.localization;
  }

  // The strings file's text of a key; undefined when the key has none.
  function stringOf(key) {
    var value = pageScripts.text(key, null);
    return value === null ? undefined : value;
  }

  // Strings of the strings file may hold markup; a missing key leaves the element's own text.
  function setString($element, key) {
    var value = stringOf(key);
    if (value !== undefined) {
      $element.html(value);
    }
    return $element;
  }

  // A strings-file text with "%d" replaced by a number of minutes.
  function withMinutes(key, minutes) {
    var value = stringOf(key);
    return value === undefined ? undefined : value.split('%d').join(String(minutes));
  }

  // An error text whose "DEVNAME" stands for a device's name: the text keeps its markup, the
  // name goes in as text.
  function setErrorWithName($element, type, code, name) {
    var parts = pageScripts.errorText(type, code).split('DEVNAME');
    $element.html(parts.join('<span class="updates-device-name"></span>'));
    $element.find('.updates-device-name').text(name === undefined || name === null ? '' : String(name));
  }

  // Writes the strings into markup that was added after the page's texts were written.
  function localizeWithin($root) {
    var loc = localization();
    if (loc && typeof loc.localizeElement === 'function') {
      loc.localizeElement($root[0]);
    }
  }

  // ---- numbers ----

  function productNumber(pid) {
    if (typeof pid === 'number') {
      return pid;
    }
    var text = String(pid === undefined || pid === null ? '' : pid).trim();
    if (text === '') {
      return NaN;
    }
    return /^0x/i.test(text) ? parseInt(text, 16) : parseInt(text, 10);
  }

  function hexOf(pid) {
    var number = productNumber(pid);
    return isNaN(number) ? '' : number.toString(16);
  }

  function minutesOf(value) {
    var number = parseInt(value, 10);
    return isNaN(number) ? 0 : number;
  }

  function isForced(update) {
    return !!update && update.mode === 'dmForced';
  }

  function isFirmware(update) {
    return !!update && update.updateType === 'utFirmware';
  }

  function truthy(value) {
    return value === true || value === 'true';
  }

  // ---- dialogs ----

  // The dialog component marks an open dialog with the class "open".
  function isDialogOpen(id) {
    return jq()('#' + id).hasClass('open');
  }

  function openDialog(id, onOpened) {
    var done = function () {
      if (typeof onOpened === 'function') {
        onOpened();
      }
    };
    if (typeof pageScripts.openDialog === 'function') {
      pageScripts.openDialog(id, done);
    } else {
      jq()('#' + id).addClass('open').show();
      done();
    }
  }

  function closeDialog(id, onClosed) {
    var done = function () {
      if (typeof onClosed === 'function') {
        onClosed();
      }
    };
    if (!isDialogOpen(id)) {
      done();
    } else if (typeof pageScripts.closeDialog === 'function') {
      pageScripts.closeDialog(id, done);
    } else {
      jq()('#' + id).removeClass('open').hide();
      done();
    }
  }

  // Opens a dialog in place of the progress dialog when that one shows.
  function replaceProgressWith(id, onOpened) {
    closeDialog('progress', function () {
      openDialog(id, onOpened);
    });
  }

  // The over-the-air or the cable variant of the confirmation and error dialogs.
  function useOverTheAirVariant(overTheAir) {
    var $ = jq();
    state.overTheAir = !!overTheAir;
    var $dialogs = $(UPDATE_DIALOGS);
    $dialogs.find('.variant-ota').toggle(state.overTheAir);
    $dialogs.find('.variant-cable').toggle(!state.overTheAir);
  }

  function setConfirmDuration(maxDuration) {
    var minutes = minutesOf(maxDuration);
    var $line = jq()('#confirmFWDlg .confirm-duration');
    var text;
    if (minutes === FIXED_DURATION) {
      text = stringOf('strConfirmDialog_Tamsa');
    } else if (minutes > 0) {
      text = withMinutes('strConfirmDialog_Any', minutes);
    } else {
      text = stringOf('strConfirmDialog_3');
    }
    if (text !== undefined) {
      $line.html(text);
    }
  }

  function currentUpdate() {
    return global.EngineAPI ? global.EngineAPI.currentUpdate : undefined;
  }

  function setCurrentUpdate(update) {
    global.EngineAPI = global.EngineAPI || {};
    global.EngineAPI.currentUpdate = update;
    return update;
  }

  function openFirmwareConfirmation(update) {
    if (update) {
      setCurrentUpdate(update);
    }
    var current = currentUpdate() || {};
    useOverTheAirVariant(truthy(current.dfuparamIsWireless));
    setConfirmDuration(current.maxDuration);
    openDialog('confirmFWDlg');
  }

  function openLanguageConfirmation(update) {
    if (update) {
      setCurrentUpdate(update);
    }
    var current = currentUpdate() || {};
    useOverTheAirVariant(truthy(current.dfuparamIsWireless));
    openDialog('confirmLngFWDlg');
  }

  // installError with a title and a reason that are strings-file texts (markup allowed).
  function showInstallError(titleHtml, reasonHtml, overTheAir) {
    var $ = jq();
    useOverTheAirVariant(!!overTheAir);
    var $dialog = $('#installError');
    $dialog.find('.install-error-title').html(titleHtml === undefined ? '' : titleHtml);
    $dialog.find('.install-error-reason').html(reasonHtml === undefined ? '' : reasonHtml);
    replaceProgressWith('installError');
  }

  // ---- devices ----

  function attachedDevices() {
    var list = api().devices.getlist();
    return Array.isArray(list) ? list : [];
  }

  function isPlugged(pid) {
    return truthy(api().devices.getisdevicepluggedin({ pid: '0x' + hexOf(pid) }).plugged);
  }

  function overTheAirSupport(pid) {
    var reply = api().devices.isdevicesupportedforotarepair({ pid: hexOf(pid) });
    return reply && !Array.isArray(reply) ? reply : {};
  }

  function canGoOverTheAir(pid) {
    return !isPlugged(pid) && truthy(overTheAirSupport(pid).isSupported);
  }

  function shownDevice() {
    var shell = pageScripts.state;
    return shell && shell.deviceOnAboutPage ? shell.deviceOnAboutPage : null;
  }

  // ---- prerequisites ----

  function isCableOnlyHeadset(pid) {
    var hex = hexOf(pid);
    if (hex === '') {
      return false;
    }
    var reply = api().devices.modelTest(CABLE_ONLY_HEADSET_TEST, '0x' + hex);
    return !!reply && truthy(reply.value);
  }

  function showPrerequisitesError(reply) {
    reply = reply || {};
    var type = minutesOf(reply.ErrorType);
    var code = minutesOf(reply.ErrorCode);
    var title;
    var reason = pageScripts.errorText(type, code);
    if (code === TOO_MANY_DEVICES) {
      title = stringOf('multipleDevicesAttached');
    } else if (code === NO_DEVICE || code === WRONG_DEVICE) {
      title = stringOf('unconfirmedDevice');
      // A Bluetooth headset reached through an attached adapter is updated by cable only: when no
      // headset of its kind hangs on the computer itself, the user has to connect it.
      var onCable = Array.isArray(reply.attachedDevices) ? reply.attachedDevices : [];
      if (reply.attachedIsParent && reply.updatePid !== undefined && isCableOnlyHeadset(reply.updatePid) &&
          !onCable.some(function (device) { return isCableOnlyHeadset(device.pid); })) {
        title = stringOf('ErrorNoDevice');
        reason = stringOf('noDeviceOrDeviceOnBT');
      }
    } else if (code === LOW_BATTERY || code === LOW_BATTERY_OTA) {
      title = stringOf('batteryLevelLow');
    } else {
      title = stringOf('installUpdateFailed');
    }
    showInstallError(title, reason, false);
  }

  // ---- start ----

  function startWithPrerequisites(record) {
    var current = setCurrentUpdate({
      id: record.id,
      path: record.path,
      updateType: record.updateType,
      nextComponent: 0,
      maxDuration: record.maxDuration,
      mode: record.mode
    });
    showProgressState('notstarted', 0);

    if (isFirmware(record)) {
      startFirmwareWithPrerequisites(record, current);
    } else if (record.updateType === 'utSoftware') {
      if (isForced(record)) {
        pageScripts.log('debug', 'Forced Software Update selected. Skip confirmation dialog and start update');
        startUpdate();
      } else {
        pageScripts.log('debug', 'Software Update selected. Show confirmation dialog');
        openDialog('confirmSWDlg');
      }
    } else {
      startUpdate();
    }
  }

  function startFirmwareWithPrerequisites(record, current) {
    var objId = productNumber(record.objId);
    var hex = hexOf(objId);
    var devices = attachedDevices();
    var target = null;
    devices.forEach(function (device) {
      if (!target && productNumber(device.pid) === objId) {
        target = device;
      }
    });
    if (target && target.language) {
      current.dfuparamLang = target.language;
    }
    var overTheAir = overTheAirSupport(objId);
    var prerequisites = api().updates.checkPrerequisites({ pid: hex });
    var connectedByCable = !!target && (minutesOf(target.parentDevice) === 0 || isPlugged(objId));

    if (prerequisites.status !== 'ok' && target) {
      var onCable = devices.filter(function (device) {
        return minutesOf(device.parentDevice) === 0;
      });
      var parentId = minutesOf(target.parentDevice);
      var reply = jq().extend({}, prerequisites, {
        updatePid: objId,
        attachedDevices: onCable,
        attachedIsParent: parentId !== 0 && devices.some(function (device) {
          return minutesOf(device.id) === parentId;
        })
      });
      showPrerequisitesError(reply);
      return;
    }
    if (devices.length > 0 && !truthy(overTheAir.isSupported) && !connectedByCable) {
      // A headset that hangs on a base or adapter has to be connected directly.
      var code = target && minutesOf(target.parentDevice) !== 0 ? PERIPHERAL_DEVICE : NO_DEVICE;
      showInstallError(stringOf('ErrorNoDevice'), pageScripts.errorText(0, code), false);
      return;
    }
    if (!isPlugged(objId) && truthy(overTheAir.isSupported)) {
      current.dfuparamIsWireless = true;
      useOverTheAirVariant(true);
    } else {
      delete current.dfuparamIsWireless;
      useOverTheAirVariant(false);
    }
    if (isForced(record)) {
      pageScripts.log('debug', 'Forced Firmware Update selected. Skip confirmation dialog and start update');
      startUpdate();
      return;
    }
    pageScripts.log('debug', 'Firmware Update selected. Show confirmation dialog');
    setConfirmDuration(record.maxDuration);
    openDialog('confirmFWDlg');
  }

  // The product id whose programs are checked before a firmware update: the offered update's
  // product, else the current update's own (a local archive, a recovery).
  function conflictProductId(current) {
    var offer = null;
    state.offered.forEach(function (record) {
      if (!offer && record.id === current.id && isFirmware(record)) {
        offer = record;
      }
    });
    if (offer) {
      return hexOf(offer.objId);
    }
    return current.pid === undefined ? '' : hexOf(current.pid);
  }

  function stopToxicPoll() {
    if (state.toxicPoll) {
      global.PeriodicQuery.Stop(state.toxicPoll);
      state.toxicPoll = null;
    }
  }

  // A confirmation's Begin Update button: programs that hold the device are closed first.
  function beginUpdate(dialogId) {
    closeDialog(dialogId, function () {
      var current = currentUpdate() || {};
      var pid = conflictProductId(current);
      api().updates.toxicapps({ pid: pid }, function (reply) {
        if (!reply || minutesOf(reply.result) !== 1) {
          startUpdate();
          return;
        }
        waitForConflictingPrograms(dialogId, pid);
      }, function () {
        startUpdate();
      }, true);
    });
  }

  function waitForConflictingPrograms(dialogId, pid) {
    var $ = jq();
    var $continue = $('#quitLyncDlg .quit-continue');
    $continue.prop('disabled', true);
    $continue.off('click.updates').on('click.updates', function () {
      if ($continue.prop('disabled')) {
        return;
      }
      closeDialog('quitLyncDlg', function () {
        global.setTimeout(function () {
          beginUpdate(dialogId);
        }, QUIT_DIALOG_DELAY_MS);
      });
    });
    stopToxicPoll();
    var poll = function (reply) {
      if (minutesOf(reply.result) !== 1) {
        stopToxicPoll();
        $continue.prop('disabled', false);
      }
    };
    state.toxicPoll = poll;
    global.PeriodicQuery.Start(POLL_MS, 'updates/toxicapps', { pid: pid }, poll);
    global.setTimeout(function () {
      openDialog('quitLyncDlg');
    }, QUIT_DIALOG_DELAY_MS);
  }

  // The parameters of updates/start: the fixed ones and every "dfuparam" field.
  function startParameters(current) {
    var parameters = {
      path: current.path,
      id: current.id,
      next: current.nextComponent,
      pid: current.pid,
      maxDuration: current.maxDuration
    };
    Object.keys(current).forEach(function (name) {
      if (name.indexOf('dfuparam') === 0) {
        parameters[name] = current[name];
      }
    });
    Object.keys(parameters).forEach(function (name) {
      if (parameters[name] === undefined || parameters[name] === null) {
        delete parameters[name];
      }
    });
    return parameters;
  }

  function startUpdate(update) {
    if (update) {
      setCurrentUpdate(update);
    }
    var current = currentUpdate();
    if (!current) {
      return;
    }
    pageScripts.log('debug', 'Start update on path ' + current.path);
    api().updates.start(startParameters(current), function (reply) {
      if (reply && reply.status === 'success') {
        updateStarted(current);
      } else if (reply && reply.status === 'failed') {
        showFailure(current, minutesOf(reply.ErrorType), minutesOf(reply.ErrorCode));
      } else {
        // The runtime could not take the request at all (an error reply): as a failed request.
        pageScripts.log('debug', 'Update started: REST error');
      }
    }, function () {
      pageScripts.log('debug', 'Update started: REST error');
    }, true);
  }

  // ---- progress ----

  function titleKeys(update) {
    if (update && update.isLngChange) {
      return ['updateTitle-LanguageDownloading', 'updateTitle-LanguageUpdating', 'languageMessage-completed'];
    }
    if (isFirmware(update)) {
      return ['updateTitle-FirmwareDownloading', 'updateTitle-FirmwareUpdating', 'firmwareMessage-completed'];
    }
    return ['updateTitle-SoftwareDownloading', 'updateTitle-SoftwareUpdating', 'softwareMessage-completed'];
  }

  function progressNoteText(update) {
    var minutes = minutesOf(update.maxDuration);
    if (minutes === FIXED_DURATION) {
      return stringOf('updateProgressNoteTamsa');
    }
    if (minutes > 0) {
      return withMinutes('updateProgressNoteAny', minutes);
    }
    return stringOf('updateProgressNote');
  }

  // Only the running part: the completed part keeps its own "100" text.
  function setBar(percentage) {
    var $ = jq();
    var $running = $('#progress .progress-running');
    $running.find('.meter').css('width', percentage + '%');
    var suffix = stringOf('percStatus-completed');
    var $percent = $running.find('.progress-percent');
    $percent.text(String(percentage) + (suffix === undefined ? ' %' : ''));
    if (suffix !== undefined) {
      $percent.append($('<span>').html(suffix));
    }
  }

  // The bar restarts when the status word changes and otherwise only grows.
  function showProgressState(status, percentage) {
    var value = Math.max(0, Math.min(100, minutesOf(percentage)));
    if (status !== state.lastStatus) {
      state.shownPercentage = 0;
      setBar(0);
    }
    state.lastStatus = status;
    state.shownPercentage = Math.max(state.shownPercentage, value);
    setBar(state.shownPercentage);
  }

  function setProgressOk(enabled) {
    jq()('#progress .progress-ok').prop('disabled', !enabled);
  }

  function cancelOkTimer() {
    if (state.okTimer !== null) {
      global.clearTimeout(state.okTimer);
      state.okTimer = null;
    }
  }

  function stopStatusPoll() {
    if (state.statusPoll) {
      api().updates.removeEventListener(state.statusPoll);
      state.statusPoll = null;
    }
  }

  function startStatusPoll(update) {
    stopStatusPoll();
    var poll = function (reply) {
      if (state.statusPoll === poll) {
        onStatus(update, reply);
      }
    };
    state.statusPoll = poll;
    api().updates.addEventListener('status', poll, { id: update.id });
  }

  function showRunningPart() {
    var $ = jq();
    $('#progress .progress-running').show();
    $('#progress .progress-completed').hide();
    setProgressOk(false);
  }

  function updateStarted(update) {
    var $ = jq();
    var $dialog = $('#progress');
    state.inProgress = update;
    state.completed = false;
    state.settingsReloaded = false;
    state.lastStatus = null;
    cancelOkTimer();
    var forced = isForced(update);
    var $note = $dialog.find('.progress-note');
    $dialog.find('.progress-forced-note').toggle(forced && isFirmware(update));
    if (forced) {
      $dialog.find('.progress-ok-row').hide();
      $note.hide();
    } else {
      $dialog.find('.progress-ok-row').show();
      if (isFirmware(update)) {
        $note.html(progressNoteText(update) || '').show();
      } else {
        $note.empty().hide();
      }
    }
    setString($dialog.find('.progress-title'), titleKeys(update)[0]);
    showProgressState('notstarted', 0);
    showRunningPart();
    openDialog('progress', function () {
      startStatusPoll(update);
    });
  }

  function onStatus(update, reply) {
    var $ = jq();
    var $dialog = $('#progress');
    var keys = titleKeys(update);
    var forced = isForced(update);
    var $note = $dialog.find('.progress-note');
    var status = reply.status;
    if (status === 'notstarted' || status === 'downloading') {
      showProgressState(status, reply.percentage);
      setString($dialog.find('.progress-title'), keys[0]);
      if (status === 'downloading' && update.isLngChange) {
        setString($note, 'updateLanguageProgressNote').show();
      } else if (isFirmware(update) && !forced && $note.html() !== '') {
        $note.show();
      }
    } else if (status === 'inprogress') {
      showProgressState(status, reply.percentage);
      setString($dialog.find('.progress-title'), keys[1]);
      if (reply.maxDuration !== undefined && reply.maxDuration !== null && !forced) {
        if (update.isLngChange) {
          setString($note, 'updateLanguageProgressNote');
        }
        if ($note.html() !== '') {
          $note.show();
        }
      }
    } else if (status === 'completed') {
      stopStatusPoll();
      useOverTheAirVariant(false);
      $note.hide();
      if (reply.reason === 'succeeded') {
        succeeded(update);
      } else if (reply.reason === 'nothingtodo') {
        showNothingToDo(update);
      } else if (reply.reason === 'retry') {
        showRetry(update, minutesOf(reply.ErrorType), minutesOf(reply.ErrorCode));
      } else {
        showFailure(update, minutesOf(reply.ErrorType), minutesOf(reply.ErrorCode));
      }
    }
  }

  function succeeded(update) {
    var $ = jq();
    var $dialog = $('#progress');
    pageScripts.log('info', 'Update completed!');
    state.completed = true;
    state.lastStatus = 'completed';
    $dialog.find('.progress-running').hide();
    $dialog.find('.progress-completed').show();
    $dialog.find('.progress-completed .meter').css('width', '100%');
    setString($dialog.find('.progress-completed-message'), isForced(update) ? 'forcedUpdate-completed' : titleKeys(update)[2]);
    rowById(jq()('#updatesList'), 'update-' + update.id).remove();
    state.offered = state.offered.filter(function (record) {
      return record.id !== update.id;
    });
    refreshCounter();

    var massUpdate = !!(pageScripts.state && pageScripts.state.isMassDfu);
    if (!isFirmware(update) || massUpdate || state.settingsReloaded) {
      setProgressOk(true);
      if (isForced(update)) {
        closeProgress();
      }
    } else if (isForced(update)) {
      state.okTimer = global.setTimeout(function () {
        state.okTimer = null;
        closeProgress();
      }, OK_DELAY_MS);
    } else {
      state.okTimer = global.setTimeout(function () {
        state.okTimer = null;
        setProgressOk(true);
      }, OK_DELAY_MS);
    }
  }

  // The run wrote nothing to the device (it already holds what the package brings): neither a new
  // version nor a failure is shown, and the offer stays in the list.
  function showNothingToDo(update) {
    var $ = jq();
    pageScripts.log('info', 'Update ended without writing anything to the device: ' + update.id);
    state.completed = true;
    state.lastStatus = 'completed';
    cancelOkTimer();
    var $dialog = $('#installInfo');
    $dialog.find('.install-info-cancel, .install-info-repair').hide();
    $dialog.find('.install-info-title').html(stringOf('update-nothingToDo_title') || '');
    $dialog.find('.install-info-message').html(stringOf('update-nothingToDo_text') || '');
    $dialog.find('.install-info-ok').show().off('click.updates').on('click.updates', function () {
      closeDialog('installInfo');
    });
    replaceProgressWith('installInfo');
  }

  function closeProgress() {
    cancelOkTimer();
    closeDialog('progress', function () {
      setProgressOk(false);
    });
  }

  // The settings pages read the device again after an update: the OK button may be pressed now.
  function settingsReloaded() {
    if (state.completed && isDialogOpen('progress')) {
      var wasWaiting = state.okTimer !== null;
      cancelOkTimer();
      if (wasWaiting || isFirmware(state.inProgress)) {
        setProgressOk(true);
      }
      if (isForced(state.inProgress)) {
        closeProgress();
      }
    } else {
      state.settingsReloaded = true;
    }
  }

  function showFailure(update, type, code) {
    pageScripts.log('error', 'Update failed. Show error dialog. ErrorType: ' + type + ' ErrorCode: ' + code);
    var overTheAir = truthy(update && update.dfuparamIsWireless);
    var title;
    if (type === 0 && code === TOO_MANY_DEVICES) {
      title = stringOf('multipleDevicesAttached');
    } else if (code === UNSUPPORTED_VERSION) {
      title = stringOf('update-interrupted-version_title');
    } else {
      title = stringOf('installUpdateFailed');
    }
    if (overTheAir && type === 0 && code === TRANSFER_ERROR) {
      showInstallError(stringOf('strUnableToUpdate2'), '', true);
      return;
    }
    var reason;
    if (code === UNSUPPORTED_VERSION) {
      reason = stringOf('update-interrupted-version_text');
    } else if (overTheAir && type === 0 && code === LOW_BATTERY) {
      reason = pageScripts.errorText(0, LOW_BATTERY_OTA);
    } else {
      reason = pageScripts.errorText(type, code);
    }
    showInstallError(title, reason, false);
  }

  function showRetry(update, type, code) {
    var $ = jq();
    pageScripts.log('error', 'Update failed. Show retry dialog');
    var $dialog = $('#installInfo');
    useOverTheAirVariant(truthy(update.dfuparamIsWireless));
    $dialog.find('.install-info-cancel').hide();
    var title = stringOf('update-interrupted');
    var message = pageScripts.errorText(type, code);
    if (code === PERIPHERAL_DEVICE) {
      var replugPower = false;
      if (update.pid !== undefined && update.pid !== null && update.pid !== '') {
        replugPower = truthy(api().updates.isPowerReplugNeeded({ pid: '0x' + hexOf(update.pid) }).value);
      }
      title = stringOf(replugPower ? 'installInfoTitle-replug-power' : 'installInfoTitle-replug');
      message = stringOf(replugPower ? 'restartDeviceDescription' : 'reconnectDeviceDescription');
    }
    $dialog.find('.install-info-title').html(title === undefined ? '' : title);
    $dialog.find('.install-info-message').html(message === undefined ? '' : message);
    $dialog.find('.install-info-ok').show().off('click.updates').on('click.updates', function () {
      closeDialog('installInfo', function () {
        showRunningPart();
        state.lastStatus = null;
        state.completed = false;
        openDialog('progress', function () {
          api().updates.retry(null, null, null, true);
          startStatusPoll(update);
        });
      });
    });
    $dialog.find('.install-info-repair').hide();
    replaceProgressWith('installInfo');
  }

  // ---- damaged firmware ----

  function onDamagedCheck(reply) {
    if (!truthy(reply.checkneeded)) {
      return;
    }
    var corrupted = api().updates.getcorrupted();
    var devices = corrupted && Array.isArray(corrupted.devices) ? corrupted.devices : [];
    if (devices.length === 0) {
      return;
    }
    state.repairDevice = devices[0];
    var offerRepair = function () {
      showRepairDialog(devices[0]);
    };
    if (typeof pageScripts.createMenuItem === 'function') {
      pageScripts.createMenuItem('updates.html', 'updatesLink', pageScripts.updatesLoaded, offerRepair,
        null, false);
    } else {
      offerRepair();
    }
  }

  function showRepairDialog(device) {
    var $ = jq();
    var $dialog = $('#installInfoRepair');
    setString($dialog.find('.install-info-title'), 'installInfoTitle-inoperable');
    setErrorWithName($dialog.find('.install-info-message'), minutesOf(device.ErrorType),
      minutesOf(device.ErrorCode), device.productname);
    $dialog.find('.install-info-cancel').show();
    var $repair = $dialog.find('.install-info-repair');
    $repair.show().off('click.updates').one('click.updates', function () {
      closeDialog('installInfoRepair', function () {
        global.setTimeout(function () {
          repair(device);
        }, REPAIR_DELAY_MS);
      });
    });
    openDialog('installInfoRepair');
  }

  function repair(device) {
    var current = {
      pid: '0x' + hexOf(device.pid),
      id: device.updateid,
      path: device.filepath,
      nextComponent: device.nextComponent,
      dfuparamRecovery: true,
      updateType: 'utFirmware'
    };
    if (device.langId) {
      current.dfuparamLang = device.langId;
    }
    setCurrentUpdate(current);
    pageScripts.log('debug', 'Bricked device update selected. Show confirmation dialog');
    useOverTheAirVariant(false);
    setConfirmDuration(0);
    openDialog('confirmFWDlg');
  }

  function startDamagedDevicePoll() {
    if (state.damagedPollStarted) {
      return;
    }
    state.damagedPollStarted = true;
    api().devices.addEventListener('corrupteddevcheck', onDamagedCheck);
  }

  // ---- the list ----

  // Row ids carry the runtime's update ids and product ids, which may hold any character: they
  // are compared as text, never built into a selector.
  function rowById($list, rowId) {
    return $list.children().filter(function () {
      return this.id === rowId;
    });
  }

  function rowName($row, productName, versionText) {
    var $ = jq();
    var $name = $row.find('.update-name').empty();
    $name.append($('<span class="update-product">').text(productName === undefined ? '' : String(productName)));
    $name.append(global.document.createTextNode(' | '));
    $name.append($('<span class="update-version">').text(versionText));
  }

  function versionText(version) {
    if (version === undefined || version === null || version === '' || version === 'undefined') {
      return stringOf('updateVersion-unknown') || '';
    }
    if (version === '<>') {
      return stringOf('datalabel-multiple') || '';
    }
    return String(version);
  }

  // Release notes open in the system's browser through the external-browser addresses.
  function notesAddress(notesPath) {
    var address = String(notesPath);
    return /^https?:\/\//i.test(address) ? 'ext' + address : 'exthttp://' + address;
  }

  function setOptionalText($row, selector, value) {
    var text = value === undefined || value === null ? '' : String(value);
    $row.find(selector + ' .update-field-text').text(text);
    $row.find(selector).toggle(text !== '');
  }

  function newRow(id, kindClass) {
    var $ = jq();
    var $row = state.rowTemplate ? state.rowTemplate.clone(false) : $('<div class="update-row">');
    $row.attr('id', id).removeClass('update-received update-possible').addClass('update-row ' + kindClass).show();
    localizeWithin($row);
    $row.find('.update-details').hide();
    $row.find('.update-less').hide();
    $row.find('.update-more').show();
    return $row;
  }

  function bindDetails($row) {
    var $ = jq();
    $row.find('.update-more').off('click.updates').on('click.updates', function (event) {
      event.preventDefault();
      $('#updatesList .update-row').not($row).each(function () {
        var $other = $(this);
        $other.find('.update-details').slideUp(DETAILS_SLIDE_MS);
        $other.find('.update-less').hide();
        $other.find('.update-more').show();
      });
      $row.find('.update-details').slideDown(DETAILS_SLIDE_MS);
      $row.find('.update-more').hide();
      $row.find('.update-less').show();
    });
    $row.find('.update-less').off('click.updates').on('click.updates', function (event) {
      event.preventDefault();
      $row.find('.update-details').slideUp(DETAILS_SLIDE_MS);
      $row.find('.update-less').hide();
      $row.find('.update-more').show();
    });
  }

  function setReminder($row, record) {
    var configured = minutesOf(record.notificationInterval);
    var interval = configured === 0 ? DAY_MINUTES : configured;
    var $check = $row.find('.update-remind-check');
    $check.prop('checked', configured !== 0);
    $row.find('.remind-label').each(function () {
      var $label = jq()(this);
      $label.toggle(minutesOf($label.attr('data-minutes')) === interval);
    });
    $row.find('.update-remind-picture').toggle(interval === DAY_MINUTES);
    $check.off('change.updates').on('change.updates', function () {
      api().updates.setnotifyinterval({ updateid: record.id, interval: $check.prop('checked') ? interval : 0 });
    });
  }

  function fillRow(record) {
    var $ = jq();
    var $list = $('#updatesList');
    var rowId = 'update-' + record.id;
    var $row = rowById($list, rowId);
    if ($row.length === 0) {
      $row = newRow(rowId, 'update-received');
      $list.append($row);
    }
    rowName($row, record.productName, versionText(record.updateVersion));
    var $notes = $row.find('.update-notes');
    if (record.notesPath) {
      $notes.attr('href', notesAddress(record.notesPath)).show();
    } else {
      $notes.removeAttr('href').hide();
    }
    setOptionalText($row, '.update-instructions', record.instructions);
    setOptionalText($row, '.update-description', record.description);
    $row.find('.update-reminder').show();
    setReminder($row, record);
    bindDetails($row);
    var $button = $row.find('.update-button').show();
    $button.prop('disabled', !state.canDoUpdate);
    $button.off('click.updates').on('click.updates', function () {
      if ($button.prop('disabled')) {
        return;
      }
      startWithPrerequisites(record);
    });
  }

  function setUpdateButtons(canDoUpdate) {
    var $ = jq();
    state.canDoUpdate = !!canDoUpdate;
    $('#updatesList .update-received .update-button').prop('disabled', !state.canDoUpdate);
    // The Browse button belongs to the Support page, which enables it by its own rules: only
    // what this poll disabled is enabled again.
    var $browse = $('#browseBtn');
    if (!state.canDoUpdate) {
      if (!$browse.prop('disabled')) {
        $browse.prop('disabled', true).attr('data-candoupdate-disabled', 'true');
      }
    } else if ($browse.attr('data-candoupdate-disabled') === 'true') {
      $browse.prop('disabled', false).removeAttr('data-candoupdate-disabled');
    }
    // No ringtone preview during a call either: the settings pages weigh that with their own
    // reasons to keep a preview off.
    if (pageScripts.settings && typeof pageScripts.settings.callRunning === 'function') {
      pageScripts.settings.callRunning(!state.canDoUpdate);
    }
  }

  function isRunning(record) {
    return !!state.inProgress && state.inProgress.id === record.id && !state.completed &&
      state.statusPoll !== null;
  }

  function processList(list) {
    var $ = jq();
    list = Array.isArray(list) ? list : [];
    state.offered = list.slice();
    $('#updatesList').empty();
    list.forEach(function (record) {
      if (isForced(record)) {
        // A forced update starts without asking; one that already runs is left alone.
        if (!isRunning(record)) {
          global.EngineAPI.bringtofront();
          startWithPrerequisites(record);
        }
        return;
      }
      fillRow(record);
    });
    if (list.length > 0) {
      setUpdateButtons(truthy(api().updates.candoupdate().candoupdate));
    }
    bindDialogButtons();
    // The About page's mark of an available firmware update.
    if (pageScripts.about && typeof pageScripts.about.refreshUpdateMark === 'function') {
      pageScripts.about.refreshUpdateMark();
    }
    refresh();
  }

  function readList() {
    processList(api().updates.getupdates());
  }

  // ---- rows of devices that cannot be updated here, and the counter ----

  function refresh() {
    var $ = jq();
    var $list = $('#updatesList');
    if ($list.length === 0) {
      return;
    }
    $list.find('.update-possible').remove();
    var devices = api().devices.getnoupdatelist();
    devices = Array.isArray(devices) ? devices : [];
    var preferences = null;
    devices.forEach(function (device) {
      var rowId = 'bt-update-' + device.pid;
      if (rowById($list, rowId).length > 0) {
        return;
      }
      var $row = newRow(rowId, 'update-possible');
      rowName($row, device.productname, versionText(''));
      $row.find('.update-notes, .update-button, .update-reminder, .update-instructions').hide();
      if (preferences === null) {
        var reply = api().configuration.getuserpreferences(null, null, null, false);
        preferences = reply && reply.preferences ? reply.preferences : {};
      }
      var description = Object.keys(preferences).length > 0 ? stringOf('updateBTinstructionsOff') : '';
      $row.find('.update-description .update-field-text').html(description || '');
      $row.find('.update-description').toggle(!!description);
      bindDetails($row);
      $list.append($row);
    });
    refreshCounter();
  }

  function refreshCounter() {
    var $ = jq();
    var $page = $('#updatesPage');
    var rows = $('#updatesList .update-row').length;
    var received = $('#updatesList .update-received').length;
    var withDevice = !!shownDevice();
    if ($page.length > 0) {
      $page.find('.updates-none').toggle(rows === 0);
      $page.find('.updates-available').toggle(rows > 0);
      $page.find('.updates-message-device').toggle(withDevice);
      $page.find('.updates-message-nodevice').toggle(!withDevice);
      $('#updatesList').toggle(rows > 0);
    }
    var $counter = $('#updatesCounter');
    $counter.text(String(received)).toggleClass('hidden', received === 0);
  }

  // ---- checking the server ----

  function restoreCheckTexts() {
    var $ = jq();
    var $page = $('#updatesPage');
    setString($page.find('.updates-none .updates-message-device'), 'noUpdateMessage');
    setString($page.find('.updates-none .updates-message-nodevice'), 'ErrorNoDevice');
    setString($page.find('.updates-check-link'), 'checkForUpdatesLink');
  }

  function finishCheck(success) {
    var $ = jq();
    var check = state.check;
    if (!check) {
      return;
    }
    state.check = null;
    global.clearInterval(check.spinnerTimer);
    global.clearTimeout(check.limitTimer);
    var $page = $('#updatesPage');
    $page.find('.updates-spinner').hide();
    if (success) {
      restoreCheckTexts();
      $page.find('.updates-icon-ok').show();
      refresh();
      return;
    }
    var failure = stringOf('CannotConnectToServerUpdatePage');
    if (failure !== undefined) {
      $page.find('.updates-none .updates-message').html(failure);
    }
    setString($page.find('.updates-check-link'), 'TryAgain');
    $page.find('.updates-icon-question').show();
  }

  function checkServer() {
    var $ = jq();
    if (state.check) {
      return;
    }
    var $page = $('#updatesPage');
    var $spinner = $page.find('.updates-spinner');
    state.check = {
      spinnerTimer: global.setInterval(function () {
        // Setting the picture again restarts its animation.
        $spinner.attr('src', $spinner.attr('src'));
      }, SPINNER_RESTART_MS),
      limitTimer: global.setTimeout(function () {
        finishCheck(false);
      }, SERVER_CHECK_LIMIT_MS)
    };
    $page.find('.updates-icon').hide();
    $spinner.show();
    api().updates.checkforupdates();
  }

  function onConnectionInfoChanged() {
    if (!state.check) {
      return;
    }
    api().trillo.serverresponse(null, function (reply) {
      if (!reply || reply.authenticationSucceeded === undefined || reply.authenticationSucceeded === null) {
        return;
      }
      finishCheck(String(reply.authenticationSucceeded) === '1');
    }, null, true);
  }

  // ---- page set-up ----

  function bindDialogButtons() {
    var $ = jq();
    $('#confirmFWDlg .begin-update').off('click.updates').on('click.updates', function () {
      beginUpdate('confirmFWDlg');
    });
    $('#confirmLngFWDlg .begin-update').off('click.updates').on('click.updates', function () {
      beginUpdate('confirmLngFWDlg');
    });
    $('#confirmSWDlg .download-update').off('click.updates').on('click.updates', function () {
      closeDialog('confirmSWDlg', function () {
        startUpdate();
      });
    });
    $('#progress .progress-ok').off('click.updates').on('click.updates', function () {
      if (!jq()(this).prop('disabled')) {
        closeProgress();
      }
    });
    // The shell closes the dialog of a Cancel button; the wait for other programs ends with it.
    $('#quitLyncDlg .close-dialog').off('click.updates').on('click.updates', stopToxicPoll);
  }

  function onMenuClick() {
    api().updates.checkforupdates();
    if (pageScripts.support && typeof pageScripts.support.clearProductId === 'function') {
      pageScripts.support.clearProductId();
    }
  }

  function registerListeners() {
    if (state.listenersRegistered) {
      return;
    }
    state.listenersRegistered = true;
    var changes = api().Changes;
    changes.register('updateListChanged', readList);
    changes.register('updateExecutingChanged', function () {
      INSTALLER_WINDOWS.forEach(function (title) {
        global.EngineAPI.bringprocesstofront(title);
      });
    });
    changes.register('connectionInfoChanged', onConnectionInfoChanged);
    api().updates.addEventListener('candoupdate', function (reply) {
      setUpdateButtons(truthy(reply.candoupdate));
    });
  }

  function updatesLoaded(device, load) {
    var $ = jq();
    if (!load) {
      finishCheck(false);
      return;
    }
    var $template = $('#updateRowTemplate');
    if ($template.length > 0) {
      state.rowTemplate = $template.clone(false).removeAttr('id');
      $template.remove();
    }
    var $page = $('#updatesPage');
    $page.find('.updates-refresh').off('click.updates').on('click.updates', function (event) {
      event.preventDefault();
      var $icon = $page.find('.updates-refresh img');
      $icon.attr('src', $icon.attr('src'));
      api().updates.checkforupdates();
    });
    $page.find('.updates-check-link').off('click.updates').on('click.updates', function (event) {
      event.preventDefault();
      checkServer();
    });
    $page.find('.updates-icon, .updates-spinner').hide();
    $page.find('.updates-icon-ok').show();
    // The shell binds its own click on the menu item under another name; both run.
    $('#updatesLink').off('click.updatesPage').on('click.updatesPage', onMenuClick);
    bindDialogButtons();
    refresh();
    registerListeners();
    readList();
  }

  // The Support page's recovery by product id: the runtime offers the update in the list.
  function requestByProductId(entry) {
    var pid = String(entry === undefined || entry === null ? '' : entry).trim().replace(/^0+(?=.)/, '');
    var $link = jq()('#updatesLink');
    if ($link.length > 0) {
      $link.trigger('click');
    }
    api().updates.checkforupdateswithPID({ pid: pid });
  }

  pageScripts.updatesLoaded = updatesLoaded;
  updates.startDamagedDevicePoll = startDamagedDevicePoll;
  updates.refresh = refresh;
  updates.onMenuClick = onMenuClick;
  updates.processList = processList;
  updates.startWithPrerequisites = startWithPrerequisites;
  updates.startUpdate = startUpdate;
  updates.showPrerequisitesError = showPrerequisitesError;
  updates.canGoOverTheAir = canGoOverTheAir;
  updates.useOverTheAirVariant = useOverTheAirVariant;
  updates.setConfirmDuration = setConfirmDuration;
  updates.openFirmwareConfirmation = openFirmwareConfirmation;
  updates.openLanguageConfirmation = openLanguageConfirmation;
  updates.showInstallError = showInstallError;
  updates.settingsReloaded = settingsReloaded;
  updates.checkServer = checkServer;
  updates.requestByProductId = requestByProductId;
  updates.currentUpdate = currentUpdate;
  updates.updateInProgress = function () {
    return state.inProgress;
  };
  updates.canDoUpdate = function () {
    return state.canDoUpdate;
  };
}(this));
