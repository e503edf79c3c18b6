// SpecialSettings.js: the Special Mode Settings page (settings group 8).
//
// Some settings are read and written by the runtime over the device's host controller interface,
// which takes minutes and may first need a settings archive from the server. The profile marks
// them with the template type "HCISetting". The page shows only their titles until the user asks
// for an explicit read (dialog readHCIsettings, then progressHCI); after a successful read their
// rows are built with the settings pages' row creation (pageScripts.settings), and Apply writes
// the changes with a second progress dialog (applyHCIsettings, then progressHCI). A language
// change among them goes through the firmware language update instead.
//
// pageScripts.specialSettings:
// - collect(reply, profileSettings): called with the device-settings read of the settings pages;
//   keeps the profile's special settings.
// - setup(device): called once the settings pages are built; shows the page's static list.
// - isSpecial(id), list(), activeSettings(), completionPercent(): for the settings pages and tests.
(function (global) {
  'use strict';

  var pageScripts = global.pageScripts = global.pageScripts || {};

  var HCI_TEMPLATE = 'HCISetting';
  var DEFAULT_GROUP = 8;
  var PROGRESS_STEP = 5;
  var READ_ERROR = { type: 3, code: 0 };
  var WRITE_ERROR = { type: 3, code: 1 };
  // Groups whose special settings the page shows in sections of their own, under their title.
  var SECTION_GROUPS = [1, 4, 5, 7];
  // The device family whose other device settings stay beside the special ones after a read.
  var MERGED_FAMILY_TEST = 'isTamsa';

  var special = {
    device: null,      // the device the settings pages were built for
    list: [],          // the profile's special settings, each with its groupID
    active: null,      // the last successful read: { success, settings }
    percent: 0,        // the progress shown
    operation: null,   // the read, write or archive download under way
    dialogsBound: false
  };

  function $() {
    return global.jQuery.apply(global, arguments);
  }

  function localization() {
    return global.EngineAPI && global.EngineAPI.localization;
  }

  function groupId() {
    return Number(pageScripts.specialSettingsGroupID) || DEFAULT_GROUP;
  }

  function settingsApi() {
    return pageScripts.settings || {};
  }

  function call(owner, name) {
    var args = Array.prototype.slice.call(arguments, 2);
    if (owner && typeof owner[name] === 'function') {
      return owner[name].apply(owner, args);
    }
    return undefined;
  }

  function deepCopy(value) {
    return value === undefined || value === null ? value : JSON.parse(JSON.stringify(value));
  }

  // The pages hide with the class "hidden" (it wins over inline styles).
  function setShown(element, shown) {
    element.toggleClass('hidden', !shown);
  }

  // ---- the page's elements ----

  function page() {
    return $('#specialSettingsPage');
  }

  function rowsArea() {
    return page().find('.special-rows');
  }

  function form() {
    return $('#settingsDeviceForm-' + groupId());
  }

  function applyButtons() {
    return page().find('.settings-apply');
  }

  function cancelButtons() {
    return page().find('.settings-cancel');
  }

  function setButtonsEnabled(enabled) {
    applyButtons().prop('disabled', !enabled);
    cancelButtons().prop('disabled', !enabled);
  }

  // ---- the profile's special settings ----

  function profileIdOf(device) {
    var fromSettings = call(settingsApi(), 'settingsProfileID');
    if (fromSettings !== undefined && fromSettings !== null) {
      return fromSettings;
    }
    var l10n = localization();
    var data = device && l10n && typeof l10n.getDeviceData === 'function' ? l10n.getDeviceData(device.pid) || {} : {};
    return data.settingsProfileID ? data.settingsProfileID : 1;
  }

  function profileSettings(profileId) {
    var l10n = localization();
    return l10n && typeof l10n.getSettings === 'function' ? deepCopy(l10n.getSettings(profileId)) || [] : [];
  }

  function specialOf(settings) {
    return (settings || []).filter(function (setting) {
      return setting && setting.templateType === HCI_TEMPLATE;
    });
  }

  function isSpecial(id) {
    return special.list.some(function (setting) {
      return setting.id === id;
    });
  }

  // Each special setting once, in profile order (a setting may sit in several groups).
  function distinctSettings() {
    var seen = {};
    return special.list.filter(function (setting) {
      if (seen[setting.id]) {
        return false;
      }
      seen[setting.id] = true;
      return true;
    });
  }

  // ---- the static list ----

  // The page's entry in the Settings menu (the shell shows the dividers around it as needed).
  function showMenuEntry(shown) {
    pageScripts.showSettingsGroupEntries(groupId(), shown);
  }

  function fillStaticList() {
    var list = page().find('.special-static-list').empty();
    var titles = {};
    distinctSettings().forEach(function (setting) {
      var title = setting.title || setting.name || setting.id;
      if (titles[title]) {
        return;
      }
      titles[title] = true;
      // Titles are texts of the strings file.
      list.append($('<li class="special-static-title"></li>').html(title));
    });
  }

  function removeRows() {
    form().empty();
    page().find('.special-sections').empty();
  }

  // The page as it is after every rebuild, write or cancel: the titles and the Continue button.
  function showStaticList() {
    var root = page();
    if (!root.length) {
      return;
    }
    var hasSettings = special.list.length > 0;
    showMenuEntry(hasSettings);
    setShown(root.find('.setting-usb-note'), false);
    removeRows();
    setShown(root.find('.special-sections'), false);
    setShown(rowsArea(), false);
    setShown(root.find('.special-buttons, .settings-top-buttons'), false);
    setButtonsEnabled(false);
    fillStaticList();
    setShown(root.find('.special-static'), hasSettings);
    setShown(root.find('.special-empty'), !hasSettings);
  }

  // ---- the progress dialog ----

  function showPercent(percent) {
    special.percent = Math.max(0, Math.min(100, Math.round(percent)));
    var dialog = $('#progressHCI');
    dialog.find('.meter').css('width', special.percent + '%');
    dialog.find('.progress-hci-percent').text(special.percent + ' %');
  }

  function showCaption(key) {
    $('#progressHCI .progress-hci-caption').html(pageScripts.text(key));
  }

  function openProgress(captionKey, onOpened) {
    showCaption(captionKey);
    showPercent(0);
    // Without its dialog the operation still runs, so that it cannot hang the page.
    if (typeof pageScripts.openDialog !== 'function' || pageScripts.openDialog('progressHCI', onOpened) === false) {
      onOpened();
    }
  }

  function closeProgress(onClosed) {
    if (typeof pageScripts.closeDialog === 'function') {
      pageScripts.closeDialog('progressHCI', onClosed);
    } else {
      onClosed();
    }
  }

  function stopPolls(operation) {
    if (operation.progressPoll) {
      global.TrilloAPI.devices.removeEventListener(operation.progressPoll);
      operation.progressPoll = null;
    }
    if (operation.statusPoll) {
      global.TrilloAPI.updates.removeEventListener(operation.statusPoll);
      operation.statusPoll = null;
    }
  }

  function finish(operation) {
    stopPolls(operation);
    if (special.operation === operation) {
      special.operation = null;
    }
  }

  function showFailure(titleKey, failure) {
    pageScripts.log('error', 'Special settings: ' + titleKey + '. ErrorType: ' + failure.type +
      ' ErrorCode: ' + failure.code);
    if (typeof pageScripts.showError === 'function') {
      pageScripts.showError(pageScripts.text(titleKey), pageScripts.errorText(failure.type, failure.code));
    }
  }

  // The reply's error pair; a reply without one (a refused or failed request, or type 0, which
  // names no special-settings error) gets the error of the operation.
  function errorPair(reply, fallback) {
    var type = reply ? reply.ErrorType : undefined;
    var code = reply ? reply.ErrorCode : undefined;
    if (type === undefined || type === null || code === undefined || code === null || Number(type) === 0) {
      return fallback;
    }
    return { type: Number(type), code: Number(code) };
  }

  // A read or write that did not succeed: the progress dialog closes and the error opens. The
  // title follows the operation, so that a write is never reported as a failed read.
  function fail(operation, reply) {
    var failure = errorPair(reply, operation.write ? WRITE_ERROR : READ_ERROR);
    finish(operation);
    closeProgress(function () {
      if (typeof operation.afterFailure === 'function') {
        operation.afterFailure();
      }
      showFailure(operation.write ? 'writtingSettingsFailed' : 'readingSettingsFailed', failure);
    });
  }

  // getHCIprogress replies. Until the runtime has accepted the request, replies still describe
  // the previous read or write and are passed by.
  function onProgress(operation, reply) {
    if (special.operation !== operation || !operation.accepted || !reply) {
      return;
    }
    if (reply.completed) {
      stopPolls(operation);
      if (!reply.success) {
        fail(operation, reply);
        return;
      }
      if (reply.psmapnotfound && !operation.write) {
        downloadArchive(operation);
        return;
      }
      if (!operation.write && reply.settings && typeof reply.settings === 'object') {
        special.active = { success: true, settings: reply.settings };
      }
      showPercent(100);
      finish(operation);
      closeProgress(operation.afterSuccess);
      return;
    }
    if (reply.inprogress) {
      // The runtime does not say how far it is: the bar moves on by a fixed step per reply.
      showPercent(special.percent + PROGRESS_STEP);
    }
  }

  // Sends a read or write request and follows it with the getHCIprogress poll.
  function sendHci(operation, request) {
    operation.accepted = false;
    operation.progressPoll = function (reply) {
      onProgress(operation, reply);
    };
    global.TrilloAPI.devices.addEventListener('getHCIprogress', operation.progressPoll);
    var send = operation.write ? global.TrilloAPI.devices.sethcisettings : global.TrilloAPI.devices.gethcisettings;
    send(request, function (reply) {
      if (special.operation !== operation) {
        return;
      }
      if (!reply || reply.success !== true) {
        fail(operation, reply);
        return;
      }
      operation.accepted = true;
    }, function () {
      if (special.operation === operation) {
        fail(operation, null);
      }
    });
  }

  // ---- reading ----

  function attachedDevices() {
    var list = global.TrilloAPI.devices.getlist();
    return Array.isArray(list) ? list : [];
  }

  // The device whose settings the pages show: the read and the later write go to the same one.
  function targetDevice() {
    var selected = call(pageScripts, 'selectedDevice') || special.device;
    if (selected && selected.pid) {
      return selected;
    }
    return attachedDevices()[0] || null;
  }

  function readRequest(device) {
    var request = { pid: device.pid, settings: {} };
    distinctSettings().forEach(function (setting) {
      var first = setting.values && setting.values[0];
      request.settings[setting.id] = { value: first ? first.value : '' };
    });
    return request;
  }

  function startRead() {
    if (special.operation) {
      return;
    }
    var device = targetDevice();
    if (!device) {
      showFailure('readingSettingsFailed', READ_ERROR);
      return;
    }
    var operation = { write: false, device: device, pagesDevice: special.device };
    operation.afterSuccess = function () {
      showReadSettings(operation);
    };
    special.operation = operation;
    openProgress('readingSettingsProgressDialog', function () {
      sendHci(operation, readRequest(device));
    });
  }

  function openReadDialog() {
    setShown($('#readHCIsettings .special-several-devices'), attachedDevices().length > 1);
    call(pageScripts, 'openDialog', 'readHCIsettings');
  }

  // ---- the settings archive ----

  function archiveFailed(operation) {
    operation.afterFailure = showStaticList;
    fail(operation, null);
  }

  function onArchiveStatus(operation, reply) {
    if (special.operation !== operation || !reply) {
      return;
    }
    var percentage = Number(reply.percentage);
    if (percentage > special.percent) {
      showPercent(percentage);
    }
    if (reply.status !== 'completed') {
      return;
    }
    stopPolls(operation);
    if (reply.reason !== 'succeeded') {
      archiveFailed(operation);
      return;
    }
    // The archive is there now: the same read again.
    showCaption('readingSettingsProgressDialog');
    showPercent(0);
    sendHci(operation, readRequest(operation.device));
  }

  function downloadArchive(operation) {
    showCaption('downloadingSettings');
    showPercent(0);
    var pid = operation.device.pid;
    var offer = global.TrilloAPI.updates.getupdate({ pid: pid }) || {};
    if (!offer.id) {
      archiveFailed(operation);
      return;
    }
    global.TrilloAPI.updates.downloadhciarchive({ id: offer.id, pid: pid }, function (reply) {
      if (special.operation !== operation) {
        return;
      }
      if (!reply || reply.status === 'fail') {
        archiveFailed(operation);
        return;
      }
      // The download runs as an update of its own: the offer's id with "1" appended.
      operation.statusPoll = function (status) {
        onArchiveStatus(operation, status);
      };
      global.TrilloAPI.updates.addEventListener('status', operation.statusPoll, { id: String(offer.id) + '1' });
    }, function () {
      if (special.operation === operation) {
        archiveFailed(operation);
      }
    });
  }

  // ---- the rows after a read ----

  // The options the device supports, as the settings pages filter them.
  function filterLanguageOptions(settings, deviceId) {
    settings.forEach(function (setting, index) {
      if (setting.id !== 'language' || !setting.values || !setting.values.length) {
        return;
      }
      var reply = global.TrilloAPI.devices.filterOptions({ deviceid: deviceId, settingId: setting.id,
        settingIndex: index, values: setting.values }) || {};
      if (!reply.settingId || !Array.isArray(reply.values)) {
        return;
      }
      setting.values = reply.values.map(function (value) {
        var wanted = value && typeof value === 'object' ? value.value : value;
        return setting.values.filter(function (known) {
          return String(known.value) === String(wanted);
        })[0];
      }).filter(Boolean);
    });
  }

  function isMergedFamily(device) {
    var reply = device && global.TrilloAPI.devices.modelTest ?
      global.TrilloAPI.devices.modelTest(MERGED_FAMILY_TEST, device.pid) || {} : {};
    return reply.value === true;
  }

  // The read becomes the settings the pages hold; for one family the device's other settings
  // stay beside it.
  function adoptReadSettings(device) {
    var current = call(settingsApi(), 'currentDeviceSettings') || {};
    var settings = {};
    if (isMergedFamily(device)) {
      Object.keys(current.settings || {}).forEach(function (id) {
        if (!isSpecial(id)) {
          settings[id] = current.settings[id];
        }
      });
    }
    var read = deepCopy(special.active.settings);
    Object.keys(read).forEach(function (id) {
      settings[id] = read[id];
    });
    var adopted = { deviceid: current.deviceid !== undefined && current.deviceid !== null ? current.deviceid : device.id,
      settings: settings };
    call(settingsApi(), 'currentDeviceSettings', adopted);
    return adopted;
  }

  // For each special setting that the profile also places in a group with a section on this
  // page, that group.
  function sectionGroups() {
    var groups = {};
    profileSettings(profileIdOf(special.device)).forEach(function (setting) {
      var group = Number(setting.groupID);
      if (isSpecial(setting.id) && SECTION_GROUPS.indexOf(group) >= 0 && groups[setting.id] === undefined) {
        groups[setting.id] = group;
      }
    });
    return groups;
  }

  function groupTitle(group) {
    var l10n = localization();
    var found = l10n && typeof l10n.getGroupByID === 'function' ?
      l10n.getGroupByID(group, profileIdOf(special.device)) : null;
    return found && found.title ? String(found.title) : '';
  }

  function moveRowsIntoSections() {
    var groups = sectionGroups();
    var sections = {};
    form().children('.settings-row').each(function () {
      var row = $(this);
      var id = row.attr('data-setting-id') || row.find('select').first().attr('settingID');
      var group = groups[id];
      if (group === undefined) {
        return;
      }
      if (!sections[group]) {
        sections[group] = $('<div class="special-section"></div>').attr('data-special-group', group)
          .append($('<h4 class="special-section-title"></h4>').html(groupTitle(group)))
          .append('<div class="special-section-rows"></div>');
      }
      sections[group].find('.special-section-rows').append(row);
    });
    var ordered = Object.keys(sections).map(function (group) {
      return sections[group];
    }).sort(function (a, b) {
      return a.find('.special-section-title').text().localeCompare(b.find('.special-section-title').text());
    });
    var area = page().find('.special-sections').empty();
    ordered.forEach(function (section) {
      area.append(section);
    });
    setShown(area, ordered.length > 0);
  }

  function sameDevice(a, b) {
    return !!a && !!b && String(a.id) === String(b.id);
  }

  function showReadSettings(operation) {
    // The pages were rebuilt meanwhile for another device: they start with the static list.
    if (!special.active || !sameDevice(operation.pagesDevice, special.device) || !page().length) {
      return;
    }
    var adopted = adoptReadSettings(operation.device);
    // On this page the special settings are ordinary lists of its own group.
    var rows = distinctSettings().map(function (setting) {
      var row = deepCopy(setting);
      row.templateType = 'Combobox';
      row.groupID = groupId();
      return row;
    });
    filterLanguageOptions(rows, adopted.deviceid);
    rows = rows.filter(function (setting) {
      return setting.values && setting.values.length;
    });

    var root = page();
    setShown(root.find('.special-static'), false);
    setShown(root.find('.special-empty'), false);
    removeRows();
    setShown(rowsArea(), true);
    call(settingsApi(), 'createRows', { deviceid: adopted.deviceid, settings: deepCopy(special.active.settings) }, rows);
    moveRowsIntoSections();
    setShown(root.find('.special-buttons'), true);
    setButtonsEnabled(false);
  }

  // ---- writing ----

  function pendingChanges() {
    var changed = deepCopy(call(settingsApi(), 'changedDeviceSettings')) || {};
    changed.settings = changed.settings || {};
    return changed;
  }

  function changedLanguage(changed) {
    if (changed.language !== undefined) {
      return changed.language;
    }
    return changed.settings.language ? changed.settings.language.value : undefined;
  }

  function dropChanges() {
    var changed = call(settingsApi(), 'changedDeviceSettings');
    if (changed) {
      call(settingsApi(), 'changedDeviceSettings', { deviceid: changed.deviceid, settings: {} });
    }
    setButtonsEnabled(false);
  }

  // After a write or a cancel: the static list again, and the About page.
  function goBack() {
    dropChanges();
    showStaticList();
    call(pageScripts, 'showAboutPage');
  }

  function runLanguageUpdate(language) {
    call(settingsApi(), 'runLanguageUpdate', language);
  }

  function startWrite() {
    if (special.operation) {
      return;
    }
    var changed = pendingChanges();
    var ids = Object.keys(changed.settings);
    var language = changedLanguage(changed);
    var onlyLanguage = language !== undefined && ids.every(function (id) {
      return id === 'language';
    });
    if (onlyLanguage || ids.length === 0) {
      // A new language comes with the firmware: nothing to write over the interface.
      goBack();
      if (language !== undefined) {
        runLanguageUpdate(language);
      }
      return;
    }
    var device = targetDevice();
    var operation = { write: true, device: device, pagesDevice: special.device };
    // Either way the page goes back to the static list; only a write that went through goes on
    // with the language update, whose dialog would otherwise take the error's place.
    operation.afterSuccess = function () {
      goBack();
      if (language !== undefined) {
        runLanguageUpdate(language);
      }
    };
    operation.afterFailure = goBack;
    special.operation = operation;
    var request = { deviceid: changed.deviceid !== undefined && changed.deviceid !== null ? changed.deviceid :
      (device && device.id), settings: changed.settings };
    if (language !== undefined) {
      request.language = language;
    }
    openProgress('writtingSettingsProgressDialog', function () {
      sendHci(operation, request);
    });
  }

  // ---- the dialogs' and the page's buttons ----

  function bindDialogs() {
    if (special.dialogsBound) {
      return;
    }
    special.dialogsBound = true;
    $(global.document).on('click.special', '#readHCIsettings .special-read', function (event) {
      event.preventDefault();
      call(pageScripts, 'closeDialog', 'readHCIsettings', startRead);
    });
    $(global.document).on('click.special', '#applyHCIsettings .special-continue', function (event) {
      event.preventDefault();
      call(pageScripts, 'closeDialog', 'applyHCIsettings', startWrite);
    });
  }

  // The page's Apply and Cancel are its own: the settings pages' handlers do not see them.
  function bindPage() {
    page().find('.special-continue-read').off('click.special').on('click.special', function (event) {
      event.preventDefault();
      openReadDialog();
    });
    applyButtons().off('click.special').on('click.special', function (event) {
      event.preventDefault();
      event.stopPropagation();
      if (!$(this).prop('disabled')) {
        call(pageScripts, 'openDialog', 'applyHCIsettings');
      }
    });
    cancelButtons().off('click.special').on('click.special', function (event) {
      event.preventDefault();
      event.stopPropagation();
      if (!$(this).prop('disabled')) {
        goBack();
      }
    });
  }

  pageScripts.specialSettings = {
    collect: function (reply, settings) {
      special.list = specialOf(deepCopy(settings));
      if (!special.operation) {
        showStaticList();
      }
      return special.list.slice();
    },
    setup: function (device) {
      special.device = device || null;
      special.active = null;
      if (!device) {
        special.list = [];
      } else if (!special.list.length) {
        special.list = specialOf(profileSettings(profileIdOf(device)));
      }
      bindDialogs();
      bindPage();
      showStaticList();
    },
    isSpecial: isSpecial,
    list: function () {
      return special.list.slice();
    },
    activeSettings: function () {
      return special.active;
    },
    completionPercent: function () {
      return special.percent;
    }
  };
}(this));
