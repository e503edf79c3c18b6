// SettingsPageScripts.js: the settings pages and the selected device's settings.
//
// The Settings menu loads its pages in one chain; the last one carries the loader
// (pageScripts.settingsLoaded), which builds the device-setting rows from the device's settings
// profile, reads the device's values and keeps the page's state. Changes are collected on the
// page and written only by Apply; Cancel drops them. The software settings (SoftwareSettings.js)
// and the special mode settings (SpecialSettings.js) share the row creation, the display restore,
// Apply and Cancel through pageScripts.settings.
//
// Texts of the strings file may hold markup; everything that comes from a device or the runtime
// is inserted as text.
(function (global) {
  'use strict';

  var pageScripts = global.pageScripts = global.pageScripts || {};
  var $ = global.jQuery;

  // The pages in the order they are loaded; the last one has the loader.
  var PAGES = [
    { uri: 'settings-general.html', menuId: 'settingsGeneralLink', group: 1 },
    { uri: 'settings-auvora-soundscaping.html', menuId: 'settingsAuvoraSoundscapingLink', group: 10 },
    { uri: 'settings-languageInfo.html', menuId: 'settingsLanguageInfoLink', group: 9 },
    { uri: 'settings-special.html', menuId: 'settingsSpecialLink', group: 8 },
    { uri: 'settings-language.html', menuId: 'settingsLanguageLink', group: 7 },
    { uri: 'settings-ringtones.html', menuId: 'settingsRingtonesLink', group: 2 },
    { uri: 'settings-softphones.html', menuId: 'settingsSoftphonesLink', group: 3, plugins: true },
    { uri: 'settings-sensors.html', menuId: 'settingsSensorsLink', group: 4 },
    { uri: 'settings-wireless.html', menuId: 'settingsWirelessLink', group: 5 },
    { uri: 'settings-advanced.html', menuId: 'settingsAdvancedLink', group: 6 }
  ];
  var SPECIAL_GROUP = 8;
  var GROUPS_HIDDEN_ON_UNLOAD = [5, 6, 7, 8, 9];
  var EVENTS = ['userConfigChanged', 'pluginConfigChanged', 'deviceSettingChanged', 'tonePlayingChanged',
    'thirdPartyAppPluginStateChanged'];
  var FILTERED_SETTINGS = { language: true, dectDensity: true };
  var TONE_VOLUMES = { ringToneVoip: 'ringToneVolumeVoip', ringToneMobile: 'ringToneVolumeMobile',
    ringTonePstn: 'ringToneVolumePstn' };
  var PREVIEWED_VOIP_TONES = { sound1: true, sound2: true, sound3: true };
  // The family of headsets that cannot play a tone while they hang on the computer by their own
  // USB cable only (not reached through their adapter).
  var NO_TONE_ON_CABLE_TEST = 'isBluetoothHeadset';
  var MUTE_REMINDER_PAIRS = ['vMuteAlertInternalParent', 'vMuteAlertInternalValue', 'vMuteAlertInternalParent2',
    'vMuteAlertInternalValue2'];
  var MUTE_REMINDER_VALUES = { vMuteAlertInternalValue: true, vMuteAlertInternalValue2: true,
    vMuteAlertInternalValue3: true };
  var MARK = ' \u2022';

  var state = {
    device: null,
    profileID: 1,
    profileSettings: [],
    request: { deviceid: null, settings: {} },
    current: { deviceid: null, settings: {} },
    // The last read of the ordinary device settings (the current ones may be a special read's).
    deviceRead: {},
    changed: { deviceid: null, settings: {} },
    tonePlaying: false,
    // Told by the updates page's candoupdate poll; outlives the pages' rebuilds.
    callRunning: false,
    cableOnlyHeadset: false
  };

  // ---- small helpers ------------------------------------------------------------------------

  function localization() {
    return global.EngineAPI && global.EngineAPI.localization;
  }

  function isMassDfu() {
    return !!(pageScripts.state && pageScripts.state.isMassDfu);
  }

  function hasOwn(object, key) {
    return !!object && Object.prototype.hasOwnProperty.call(object, key);
  }

  function copy(value) {
    return $.extend(true, {}, value);
  }

  function call(owner, name) {
    var target = pageScripts[owner];
    if (target && typeof target[name] === 'function') {
      return target[name].apply(target, Array.prototype.slice.call(arguments, 2));
    }
    return undefined;
  }

  function openDialog(id, onOpened) {
    if (typeof pageScripts.openDialog === 'function') {
      pageScripts.openDialog(id, onOpened);
    } else if (typeof onOpened === 'function') {
      onOpened();
    }
  }

  function closeDialog(id, onClosed) {
    if (typeof pageScripts.closeDialog === 'function') {
      pageScripts.closeDialog(id, onClosed);
    } else if (typeof onClosed === 'function') {
      onClosed();
    }
  }

  // Shown unless it or a parent up to `root` is hidden by class or style. Layout is not asked,
  // so that a page in a hidden container still counts its own visible inputs.
  function isShown(element, root) {
    for (var node = element; node && node !== root && node.nodeType === 1; node = node.parentNode) {
      if ($(node).hasClass('hidden') || node.hasAttribute('hidden') || (node.style && node.style.display === 'none')) {
        return false;
      }
    }
    return true;
  }

  function show(elements, visible) {
    $(elements).toggleClass('hidden', !visible);
  }

  function showMenuEntry(group, visible) {
    pageScripts.showSettingsGroupEntries(group, visible);
  }

  function groupForm(group) {
    return $('#settingsDeviceForm-' + group);
  }

  // The containers the shell loads the settings pages into (the pages themselves when they are
  // shown without the shell).
  function settingsPages() {
    var containers = $(PAGES.map(function (page) {
      return '#page-' + page.menuId;
    }).join(', '));
    return containers.length ? containers : $('.settings-page');
  }

  function pageOf(element) {
    var page = $(element).closest('.settings-page');
    return page.length ? page : $(element).closest('[id^="page-"]');
  }

  function isSpecialPage(element) {
    return groupOfElement(element) === SPECIAL_GROUP || $(element).closest('#page-settingsSpecialLink').length > 0;
  }

  // Every list of a setting (a setting may sit in two groups, such as the language).
  function listsFor(id) {
    return $('select.device-setting').filter(function () {
      return $(this).attr('settingID') === id;
    });
  }

  // The row a setting heads, or the row its list sits in.
  function rowsFor(id) {
    var own = $('.settings-row').filter(function () {
      return $(this).attr('data-setting-id') === id;
    });
    return own.length ? own : listsFor(id).closest('.settings-row');
  }

  function ownRow(list) {
    var row = $(list).closest('.settings-row');
    return row.attr('data-setting-id') === $(list).attr('settingID');
  }

  function groupOfElement(element) {
    var form = $(element).closest('[id^="settingsDeviceForm-"]');
    if (form.length) {
      return parseInt(form.attr('id').slice('settingsDeviceForm-'.length), 10);
    }
    return parseInt($(element).closest('[data-group]').attr('data-group'), 10);
  }

  function profileSetting(id) {
    for (var i = 0; i < state.profileSettings.length; i++) {
      if (state.profileSettings[i].id === id) {
        return state.profileSettings[i];
      }
    }
    return null;
  }

  function isSpecialSetting(id) {
    return state.profileSettings.some(function (setting) {
      return setting.id === id && setting.templateType === 'HCISetting';
    });
  }

  function deviceId() {
    return state.device ? state.device.id : null;
  }

  function hasPendingChange(id) {
    return hasOwn(state.changed.settings, id);
  }

  function hasDeviceChanges() {
    return Object.keys(state.changed.settings).length > 0 || state.changed.language !== undefined;
  }

  function dropDeviceChanges() {
    state.changed = { deviceid: deviceId(), settings: {} };
  }

  // A locked setting is never written, whichever rule would change it.
  function recordChange(id, value) {
    var info = state.current.settings[id];
    if (info && info.locked) {
      return;
    }
    state.changed.settings[id] = { value: value };
    if (id === 'language') {
      state.changed.language = value;
    }
  }

  function isAboutDevice() {
    var shown = pageScripts.state && pageScripts.state.deviceOnAboutPage;
    return !!(shown && state.device && String(shown.id) === String(state.device.id));
  }

  // ---- options and marks --------------------------------------------------------------------

  function optionText(option) {
    var $option = $(option);
    var marked = $option.data('defaultMark') || $option.data('ruleMark');
    $option.text(String($option.attr('dtext')) + (marked ? MARK : ''));
  }

  function markOption(list, value, kind, on) {
    $(list).find('option').each(function () {
      if ($(this).attr('value') === value) {
        $(this).data(kind, !!on);
        optionText(this);
      }
    });
  }

  function fillOptions(list, values) {
    list.empty();
    (values || []).forEach(function (value) {
      var option = $('<option>').attr('value', value.value).attr('dtext', value.text).text(value.text);
      if (value.class) {
        option.addClass(value.class);
      }
      if (value.style) {
        option.attr('style', value.style);
      }
      list.append(option);
    });
  }

  function setValue(lists, value) {
    $(lists).each(function () {
      var list = $(this);
      var known = list.find('option').filter(function () {
        return $(this).attr('value') === String(value);
      });
      if (known.length) {
        list.val(String(value));
      }
    });
  }

  function disable(lists, disabled) {
    $(lists).prop('disabled', !!disabled);
  }

  // A list is hidden on its own when it shares a row with other lists, else its row is.
  function collapse(list, visible) {
    $(list).each(function () {
      if (ownRow(this)) {
        show($(this).closest('.settings-row'), visible);
      } else {
        show(this, visible);
      }
    });
  }

  function lockedNote(row, on) {
    show($(row).find('.setting-locked-note'), on);
  }

  // ---- wait overlay and buttons -------------------------------------------------------------

  function waitOverlay(on) {
    show($('.settings-wait'), on);
  }

  function applyCancelButtons(target) {
    var root = target === undefined ? settingsPages() : $(target);
    return root.filter('.settings-apply, .settings-cancel').add(root.find('.settings-apply, .settings-cancel'));
  }

  function enableApplyCancel(target, enabled) {
    applyCancelButtons(target).prop('disabled', enabled === false);
  }

  function showTopButtons() {
    settingsPages().each(function () {
      var page = this;
      var inputs = $(page).find('select, input').filter(function () {
        return !$(this).closest('.settings-top-buttons').length && isShown(this, page);
      });
      show($(page).find('.settings-top-buttons'), inputs.length > pageScripts.MAX_INPUTS_WITH_ONE_BUTTONS_SET);
    });
  }

  // ---- rows ---------------------------------------------------------------------------------

  function newList() {
    return $('<select class="device-setting" disabled="disabled"></select>');
  }

  function previewButton() {
    return $('<button type="button" class="button tiny secondary tone-preview"><span class="icon-play"></span></button>');
  }

  function newRow(setting, group) {
    var row = $('<div class="row settings-row"></div>').attr('data-setting-id', setting.id);
    var texts = $('<div class="small-12 medium-7 columns settings-texts"></div>');
    var title = $('<div class="settings-title"></div>').html(setting.title || '');
    var description = $('<div class="settings-description"></div>').html(setting.description || '');
    texts.append(title, description);
    if (setting.titleNote) {
      title.addClass(setting.titleNote);
      texts.append($('<div class="setting-note"></div>').addClass(setting.titleNote)
        .html(pageScripts.text(setting.titleNote + 'Description')));
    }
    if (setting.descriptionNote) {
      description.addClass(setting.descriptionNote);
      texts.append($('<div class="setting-note"></div>').addClass(setting.descriptionNote)
        .html(pageScripts.text(setting.descriptionNote + 'Description')));
    }
    texts.append($('<div class="setting-locked-note hidden"></div>').html(pageScripts.text('settingLockedFromServer')));
    row.append(texts, $('<div class="small-12 medium-5 columns settings-inputs"></div>'));
    row.attr('data-template', setting.templateType);
    groupForm(group).append(row);
    return row;
  }

  // A group being (re)built replaces only its own earlier row of the setting: the same setting
  // may stand in other groups too (the language on the language note page and among the special
  // settings).
  function removeExisting(id, group) {
    var page = pageOf(groupForm(group));
    page.find('.settings-row').filter(function () {
      return $(this).attr('data-setting-id') === id;
    }).remove();
    page.find('select.device-setting').filter(function () {
      return $(this).attr('settingID') === id && !ownRow(this);
    }).remove();
  }

  // The list a setting fills, in a row of its own or in the last row of its group.
  function placeList(setting, group) {
    var inputs;
    var list = newList();
    var template = setting.templateType;
    var second = { 'Combobox2-second': 'second', 'Combobox2-second-alt': 'third', 'Combobox3-second': 'second' };
    if (hasOwn(second, template)) {
      var last = groupForm(group).children('.settings-row').last();
      if (!last.length) {
        return null;
      }
      inputs = last.find('.settings-inputs');
      var slot = inputs.find('.list-slot-' + second[template]);
      list.addClass('list-' + second[template]);
      if (slot.length) {
        slot.append(list);
      } else {
        inputs.append(list);
      }
      return list;
    }
    var row = newRow(setting, group);
    inputs = row.find('.settings-inputs');
    list.addClass('list-first');
    if (template === 'Combobox2') {
      inputs.append($('<div class="list-slot-first"></div>').append(list), '<div class="list-slot-second"></div>',
        '<div class="list-slot-third"></div>');
    } else if (template === 'Combobox3' || template === 'Combobox4') {
      inputs.append($('<div class="list-slot-first ringtone-slot"></div>').append(list, previewButton()));
      if (template === 'Combobox3') {
        inputs.append('<div class="list-slot-second"></div>');
      }
    } else {
      inputs.append(list);
      if (template === 'ComboboxWithLearnMore') {
        inputs.append($('<a href="#" class="learn-more"></a>').attr('data-dialog', 'antiStartleLearnMore')
          .html(pageScripts.text('learnMoreLink')));
      } else if (/^audioBandwidth/.test(setting.id)) {
        inputs.append($('<a href="#" class="learn-more"></a>').attr('data-dialog', 'audioQualityMoreInfo')
          .html(pageScripts.text('learnMoreLink')));
      }
    }
    if (setting.id === 'language') {
      var note = $('<div class="setting-usb-note hidden"></div>');
      ['connectViaUSB1', 'connectViaUSB2', 'connectViaUSB3'].forEach(function (key) {
        note.append($('<p></p>').html(pageScripts.text(key)));
      });
      row.find('.settings-texts').append(note);
    }
    return list;
  }

  function createRow(setting, reported) {
    var group = parseInt(setting.groupID, 10);
    if (!groupForm(group).length) {
      return;
    }
    removeExisting(setting.id, group);
    var list = placeList(setting, group);
    if (!list) {
      return;
    }
    list.attr('settingID', setting.id);
    fillOptions(list, setting.values);
    setValue(list, reported.value);
    if (reported.isWireless && state.device && state.device.isCorded) {
      list.attr('data-wireless-off', 'true');
    }
    if (setting.id === 'ringToneVoip') {
      show(list.closest('.settings-row').find('.tone-preview'), reported.value !== 'off');
    }
    var page = pageOf(groupForm(group));
    show(page.find('.settings-device-label'), true);
    show(page.find('.settings-empty-group'), false);
    showMenuEntry(group, true);
    if (isAboutDevice()) {
      markDefault(setting.id, list);
    }
  }

  function markDefault(id, list) {
    global.TrilloAPI.devices.getdefaultsetting({ id: deviceId(), settingname: id }, function (reply) {
      if (reply && reply.settingValue !== undefined && reply.settingValue !== '') {
        markOption(list, String(reply.settingValue), 'defaultMark', true);
      }
    });
  }

  function createRows(reply, profileSettings) {
    var reported = (reply && reply.settings) || {};
    (profileSettings || []).forEach(function (setting) {
      if (hasOwn(reported, setting.id) && setting.values && setting.values.length) {
        createRow(setting, reported[setting.id]);
      }
    });
    restoreDisplay(reply);
    showDeviceMenuEntries();
    $('select.device-setting.list-third').each(function () {
      if (!$(this).find('option').length) {
        show(this, false);
      }
    });
  }

  function showDeviceMenuEntries() {
    $('.settings-device-form').each(function () {
      if ($(this).children('.settings-row').length) {
        showMenuEntry(groupOfElement(this), true);
      }
    });
  }

  // A link to the special page for each special setting, in the page of the group where the
  // profile shows the same setting, or in General.
  function createSpecialLinks(profileSettings) {
    $('.special-link-row').remove();
    var done = {};
    profileSettings.forEach(function (setting) {
      if (setting.templateType !== 'HCISetting' || done[setting.id]) {
        return;
      }
      done[setting.id] = true;
      var home = profileSettings.filter(function (other) {
        return other.id === setting.id && other.templateType !== 'HCISetting';
      })[0];
      var group = home ? parseInt(home.groupID, 10) : 1;
      var link = $('<a href="#" class="special-page-link"></a>').html(pageScripts.text('linkToSpecialModeSettingPage'));
      var row = $('<div class="row settings-row special-link-row"></div>').append(
        $('<div class="small-12 medium-7 columns settings-texts"></div>').append(
          $('<div class="settings-title"></div>').html(setting.title || ''),
          $('<div class="settings-description"></div>').append($('<span></span>')
            .html(pageScripts.text('seePartOfLinkToSpecialModePage')), ' ', link)));
      groupForm(group).append(row);
      var page = pageOf(groupForm(group));
      show(page.find('.settings-device-label'), true);
      show(page.find('.settings-empty-group'), false);
      showMenuEntry(group, true);
    });
  }

  // ---- dependency rules on a change ---------------------------------------------------------

  // Reads a wearing-sensor child again after the sensor was switched on. The answer is dropped
  // when the sensor was switched off meanwhile (the child stays off and disabled) or the user has
  // chosen a value of the child since.
  function readChild(childId, sensorId) {
    global.TrilloAPI.devices.getsettingbyid({ id: deviceId(), setID: childId }, function (reply) {
      var setting = reply && reply.setting;
      if (!setting || hasPendingChange(childId) || String(listsFor(sensorId).first().val()) === 'false') {
        return;
      }
      var lists = listsFor(childId);
      setValue(lists, setting.value);
      disable(lists, setting.locked);
    });
  }

  function sensorOffValue(childId, child) {
    return (child.name || childId) === 'activeCallAudioOnDoff' ? 'doNothing' : 'false';
  }

  function applyDependencies(id, value) {
    var parent = state.current.settings[id];
    if (!parent || !parent.children || !parent.children.length) {
      return;
    }
    var name = parent.name;
    parent.children.forEach(function (childId) {
      var child = state.current.settings[childId];
      if (!child || child.locked || child.isConstant) {
        return;
      }
      var lists = listsFor(childId);
      var childName = child.name || childId;
      if (name === 'wearingStateSensorEnabled') {
        if (value === 'false') {
          setValue(lists, sensorOffValue(childId, child));
          disable(lists, true);
        } else if (value === 'true') {
          readChild(childId, id);
        }
      } else if (name === 'muteAlert' && childName === 'muteReminderFrequency') {
        collapse(lists, value === 'timed');
      } else if (name === 'muteToneNewOnOff' && childName === 'muteToneBehavior') {
        collapse(lists, value === 'true');
      } else if (id === 'twa' && childName === 'twaPeriod') {
        collapse(lists, value !== 'off');
        recordChange(childId, lists.first().val());
      } else if (name === 'vMutePromptInternalParent') {
        collapse(lists, value !== 'off');
        if (value !== 'off') {
          recordChange(childId, lists.first().val());
        }
      } else if (name === 'vMuteAlertInternalParent' || name === 'vMuteAlertInternalParent2') {
        if (value === 'off') {
          collapse(lists, false);
        } else if (value === 'timed') {
          collapse(lists, true);
          recordChange(childId, lists.first().val());
          markOption(lists, 'voiceActivated', 'ruleMark', false);
          disable(lists, false);
        } else {
          collapse(lists, true);
          setValue(lists, 'voiceActivated');
          recordChange(childId, 'voiceActivated');
          markOption(lists, 'voiceActivated', 'ruleMark', true);
          disable(lists, true);
        }
      } else if (name === 'vMuteAlertInternalParent3') {
        if (value === 'off') {
          collapse(lists, false);
        } else if (value === 'timed') {
          collapse(lists, true);
          setValue(lists, '15');
          recordChange(childId, '15');
          disable(lists, false);
        } else {
          collapse(lists, true);
          disable(lists, true);
        }
      } else if (value === 'false' || value === 'off') {
        disable(lists, true);
        collapse(lists, false);
      } else {
        disable(lists, false);
        collapse(lists, true);
      }
    });
  }

  function onListChange(list) {
    var id = $(list).attr('settingID');
    var value = $(list).val();
    applyDependencies(id, value);
    recordChange(id, value);
    if (hasOwn(MUTE_REMINDER_VALUES, id)) {
      var parentId = state.current.settings[id] && state.current.settings[id].parent;
      if (parentId) {
        recordChange(parentId, listsFor(parentId).first().val());
      }
    }
    if (id === 'audioSensing' && value === 'true') {
      $('#keepLinkUp').val('false').trigger('change');
    }
    if (id === 'ringToneVoip') {
      show($(list).closest('.settings-row').find('.tone-preview'), hasOwn(PREVIEWED_VOIP_TONES, value));
    }
    if (isSpecialPage(list)) {
      enableApplyCancel(pageOf(groupForm(SPECIAL_GROUP)));
    } else {
      enableApplyCancel(pageOf(list));
    }
  }

  // ---- restoring the display from a settings reply ------------------------------------------

  function restoreSetting(id, info) {
    var lists = listsFor(id);
    if (!lists.length) {
      return;
    }
    setValue(lists, info.value);
    if (info.locked) {
      disable(lists, true);
      collapse(lists, true);
    } else if (info.hidden) {
      collapse(lists, false);
    } else {
      var selected = lists.find('option:selected');
      if (info.isConstant || selected.hasClass('lockIfSelected') || lists.attr('data-wireless-off') === 'true') {
        disable(lists, true);
      } else if (!hasPendingChange(id)) {
        disable(lists, false);
      }
      collapse(lists, true);
    }
  }

  function showEmptyGroups() {
    $('.settings-device-form').each(function () {
      var form = this;
      var rows = $(form).children('.settings-row');
      var visible = rows.filter(function () {
        return isShown(this, form);
      });
      show(pageOf(form).find('.settings-empty-group'), visible.length === 0);
    });
  }

  function parentValue(settings, parentId) {
    return settings[parentId] ? String(settings[parentId].value) : undefined;
  }

  function restoreParentRules(settings) {
    Object.keys(settings).forEach(function (id) {
      var info = settings[id];
      var parentId = info.parent;
      if (!parentId || !settings[parentId] || !profileSetting(id)) {
        return;
      }
      var parent = settings[parentId];
      var parentName = parent.name;
      var childName = info.name || id;
      var lists = listsFor(id);
      var value = parentValue(settings, parentId);
      if (childName === 'muteAlert' && parentName === 'muteAlertMode') {
        return;
      }
      if (childName === 'muteReminderFrequency' && parentName === 'muteAlertMode') {
        var muteAlert = Object.keys(settings).filter(function (other) {
          return settings[other].name === 'muteAlert';
        })[0];
        if (muteAlert !== undefined) {
          collapse(lists, String(settings[muteAlert].value) !== 'off' && !info.hidden);
        }
        return;
      }
      if (parentName === 'twa') {
        collapse(lists, value !== 'off' && !info.hidden);
      } else if (parentName === 'muteAlert' || parentName === 'muteAlertMode') {
        if (parent.locked) {
          lockedNote(rowsFor(childName === 'muteAlert' ? id : parentId), true);
        }
        if (value === 'off') {
          collapse(lists, false);
        }
      } else if (parentName === 'muteToneEnabled' || parentName === 'muteToneBehavior') {
        if (value === 'false') {
          collapse(lists, false);
        }
      } else if (parentName === 'vMutePromptInternalParent') {
        collapse(lists, value !== 'off' && !info.hidden);
      } else if (parentName === 'vMuteAlertInternalParent' || parentName === 'vMuteAlertInternalParent2') {
        collapse(lists, value !== 'off' && !info.hidden);
        markOption(lists, 'voiceActivated', 'ruleMark', value !== 'timed');
        disable(lists, value !== 'timed' || !!info.locked);
      } else if (parentName === 'vMuteAlertInternalParent3') {
        collapse(lists, value !== 'off' && !info.hidden);
      } else if (!ownRow(lists[0]) && (value === 'false' || value === 'off')) {
        show(lists, false);
      }
    });
  }

  function restoreSensorChildren(settings) {
    Object.keys(settings).forEach(function (id) {
      var info = settings[id];
      if (info.name !== 'wearingStateSensorEnabled' || !info.children || !info.children.length) {
        return;
      }
      if (String(info.value) === 'true') {
        call('softwareSettings', 'readPreferences');
        info.children.forEach(function (childId) {
          if (settings[childId] && !hasPendingChange(childId)) {
            readChild(childId, id);
          }
        });
      } else if (String(info.value) === 'false') {
        info.children.forEach(function (childId) {
          var child = settings[childId];
          if (child && !child.locked && !child.isConstant) {
            var lists = listsFor(childId);
            setValue(lists, sensorOffValue(childId, child));
            disable(lists, true);
          }
        });
      }
    });
  }

  function restoreLanguage(settings) {
    if (!settings.language || settings.language.locked || !listsFor('language').length || !state.device) {
      return;
    }
    var pid = state.device.pid;
    var support = global.TrilloAPI.devices.enablelanguagedropdownonui({ pid: pid }) || {};
    var allowed = !!support.deviceHasLanguageChangeSupport;
    if (!allowed) {
      var repair = global.TrilloAPI.devices.isdevicesupportedforotarepair({ pid: pid }) || {};
      allowed = !!repair.isSupported;
    }
    var lists = listsFor('language');
    if (!allowed) {
      disable(lists, true);
    }
    show(rowsFor('language').find('.setting-usb-note'), !allowed);
  }

  function restoreDisplay(reply) {
    var settings = (reply && reply.settings) || {};
    Object.keys(settings).forEach(function (id) {
      if (!profileSetting(id)) {
        pageScripts.log('debug', 'Non-localized setting found: ' + id + ', in profile ' + state.profileID);
        return;
      }
      restoreSetting(id, settings[id]);
    });
    // A row shows the locked note while any of its lists is locked.
    $('.settings-row').each(function () {
      var ids = $(this).find('select.device-setting').map(function () {
        return $(this).attr('settingID');
      }).get().filter(function (id) {
        return hasOwn(settings, id);
      });
      if (ids.length) {
        lockedNote(this, ids.some(function (id) {
          return !!settings[id].locked;
        }));
      }
    });
    var voip = listsFor('ringToneVoip');
    if (voip.length) {
      show(voip.closest('.settings-row').find('.tone-preview'), hasOwn(PREVIEWED_VOIP_TONES, voip.first().val()));
    }
    restoreParentRules(settings);
    restoreSensorChildren(settings);
    restoreLanguage(settings);
    var muteLocked = MUTE_REMINDER_PAIRS.some(function (id) {
      return settings[id] && settings[id].locked;
    });
    if (muteLocked) {
      lockedNote(rowsFor('vMuteAlertInternalParent').add(rowsFor('vMuteAlertInternalParent2')), true);
    }
    refreshPreviews();
    showEmptyGroups();
    waitOverlay(false);
    call('updates', 'settingsReloaded');
    showTopButtons();
  }

  // The reply with every pending change put in, so that pending changes survive a device-side
  // change. Special settings show the device's value.
  function withPendingChanges(reply) {
    var merged = copy(reply);
    merged.settings = merged.settings || {};
    Object.keys(state.changed.settings).forEach(function (id) {
      if (hasOwn(merged.settings, id) && !isSpecialSetting(id)) {
        merged.settings[id].value = state.changed.settings[id].value;
      }
    });
    return merged;
  }

  function readSettingsAgain(done) {
    if (!state.device || isMassDfu()) {
      waitOverlay(false);
      if (typeof done === 'function') {
        done();
      }
      return;
    }
    global.TrilloAPI.devices.getsettings(state.request, function (reply) {
      if (reply && reply.settings && Object.keys(reply.settings).length) {
        state.current = { deviceid: deviceId(), settings: reply.settings };
        state.deviceRead = copy(reply.settings);
        restoreDisplay(withPendingChanges(reply));
      } else {
        waitOverlay(false);
      }
      if (typeof done === 'function') {
        done(reply);
      }
    }, function () {
      waitOverlay(false);
      if (typeof done === 'function') {
        done();
      }
    });
  }

  function onDeviceSettingChanged() {
    var anyVisible = $('select.device-setting').filter(function () {
      return isShown(this, global.document.body);
    }).length > 0;
    if (anyVisible) {
      waitOverlay(true);
    }
    readSettingsAgain();
  }

  // ---- tones --------------------------------------------------------------------------------

  function ringtoneChanged() {
    return Object.keys(TONE_VOLUMES).some(hasPendingChange);
  }

  function previewTone(button) {
    return $(button).closest('.settings-row').find('select.list-first');
  }

  // A preview is off during a call, for a headset that hangs on its USB cable only, and on a row
  // whose tone is locked (the user cannot change it there, so nothing to try out either).
  function previewAllowed(button) {
    var info = state.current.settings[previewTone(button).attr('settingID')];
    return !state.callRunning && !state.cableOnlyHeadset && !(info && info.locked);
  }

  function refreshPreviews() {
    $('.tone-preview').each(function () {
      $(this).prop('disabled', !previewAllowed(this));
    });
  }

  function isCableOnlyHeadset(device) {
    if (!device || Number(device.parentDevice) || !device.pid) {
      return false;
    }
    var reply = global.TrilloAPI.devices.modelTest(NO_TONE_ON_CABLE_TEST, device.pid) || {};
    return reply.value === true || String(reply.value) === 'true';
  }

  function onPreview(button) {
    var $button = $(button);
    if ($button.prop('disabled') || $button.hasClass('disabled') || !previewAllowed(button) || state.tonePlaying ||
      !state.device) {
      return;
    }
    var list = previewTone(button);
    var id = list.attr('settingID');
    var volumeId = TONE_VOLUMES[id];
    var volume = volumeId && listsFor(volumeId).length ? listsFor(volumeId).first().val() : 'off';
    state.tonePlaying = true;
    $button.addClass('playing');
    disable(list, true);
    global.TrilloAPI.devices.playtone({ id: deviceId(), name: id, val: list.val(), volume: volume });
    if (hasPendingChange(id)) {
      enableApplyCancel(undefined, false);
    }
  }

  function onTonePlayingChanged() {
    if (!isAboutDevice()) {
      return;
    }
    var reply = global.TrilloAPI.devices.getplaying() || {};
    if (reply.toneplaying) {
      return;
    }
    state.tonePlaying = false;
    // The ringtone lists come back, but not those the device keeps fixed: a constant or wireless
    // setting there, or one whose chosen option locks it, stays as the display restore left it.
    Object.keys(TONE_VOLUMES).forEach(function (id) {
      var info = state.current.settings[id];
      var lists = listsFor(id);
      var fixed = !!info && (info.locked || info.isConstant) ||
        lists.find('option:selected').hasClass('lockIfSelected') || lists.attr('data-wireless-off') === 'true';
      if (!fixed) {
        disable(lists, false);
      }
    });
    $('.tone-preview').removeClass('playing');
    if (ringtoneChanged()) {
      enableApplyCancel();
    }
  }

  // ---- Apply, Cancel, restore defaults, clear device list -----------------------------------

  function openApplied(restart) {
    $('#settingsApplied .settings-applied-text').html(pageScripts.text(restart ? 'settingsAppliedDlgDescRestart'
      : 'settingsAppliedDlgDesc'));
    openDialog('settingsApplied');
  }

  // The runtime refused a write (a setting locked meanwhile, a value the device does not take, a
  // preference file that cannot be saved): its answer is shown, as text; the fresh read that
  // follows shows what was kept.
  function writeFailed(answers) {
    if (typeof pageScripts.showError !== 'function') {
      return;
    }
    var said = (answers || []).filter(function (answer) {
      return answer;
    });
    pageScripts.showError(pageScripts.text('writtingSettingsFailed'), said.length > 0
      ? global.jQuery('<span>').text(said.join('\n')) : pageScripts.errorText(3, 1));
  }

  function apply(button) {
    if ($(button).prop('disabled')) {
      return;
    }
    var languageUpdate = false;
    if (state.changed.language !== undefined && state.device && state.device.isDfuLanguage) {
      runLanguageUpdate(state.changed.language);
      dropDeviceChanges();
      languageUpdate = true;
    }
    var deviceChanges = Object.keys(state.changed.settings).length > 0;
    var softwareChanges = !!call('softwareSettings', 'hasChanges');
    // "Applied" is said once every write has been answered, and only when none was refused.
    var outstanding = 1;
    var refusals = [];
    var restart = false;
    function answered() {
      outstanding -= 1;
      if (outstanding > 0) {
        return;
      }
      if (refusals.length > 0) {
        writeFailed(refusals);
      } else if (deviceChanges || softwareChanges || !languageUpdate) {
        openApplied(restart);
      }
    }
    if (deviceChanges) {
      var body = { deviceid: deviceId(), settings: state.changed.settings };
      if (state.changed.language !== undefined) {
        body.language = state.changed.language;
      }
      outstanding += 1;
      global.TrilloAPI.devices.setsettings(body, function (reply) {
        if (reply && reply.error !== undefined) {
          refusals.push(String(reply.error));
        } else {
          restart = !!(reply && reply.shouldRestart);
        }
        readSettingsAgain();
        answered();
      }, function () {
        refusals.push('');
        readSettingsAgain();
        answered();
      });
    }
    dropDeviceChanges();
    enableApplyCancel(undefined, false);
    if (softwareChanges) {
      outstanding += 1;
      call('softwareSettings', 'apply', function (softwareRefusals) {
        refusals = refusals.concat(softwareRefusals || []);
        answered();
      });
    }
    answered();
  }

  function cancel(button) {
    if ($(button).prop('disabled')) {
      return;
    }
    var hadChanges = hasDeviceChanges();
    dropDeviceChanges();
    if (hadChanges) {
      $('.device-setting option').each(function () {
        $(this).data('ruleMark', false);
        optionText(this);
      });
      // A special read may have made its settings the pages' settings: the ordinary lists go back
      // to what the device last said for them.
      var shown = copy(state.current);
      shown.settings = shown.settings || {};
      Object.keys(state.deviceRead || {}).forEach(function (id) {
        if (!hasOwn(shown.settings, id)) {
          shown.settings[id] = copy(state.deviceRead[id]);
        }
      });
      restoreDisplay(shown);
    }
    call('softwareSettings', 'cancel');
    enableApplyCancel(undefined, false);
  }

  function isAdapterHeadset(device) {
    return !!(device && (Number(device.parentDevice) || Number(device.childDevice)));
  }

  function dialogOk(id) {
    return $('#' + id).find('.settings-dialog-ok');
  }

  function restoreDefaults() {
    closeDialog('dialog_restore_defaults', function () {
      var dialog = isAdapterHeadset(state.device) ? 'settingsAppliedRestoredCycle' : 'settingsAppliedRestored';
      dialogOk(dialog).prop('disabled', true);
      openDialog(dialog, function () {
        var finish = function (reply) {
          var refused = !reply || reply.error !== undefined;
          readSettingsAgain(function () {
            dropDeviceChanges();
            enableApplyCancel(undefined, false);
            restoreDisplay(copy(state.current));
            dialogOk(dialog).prop('disabled', false);
            if (refused) {
              closeDialog(dialog, writeFailed);
            }
          });
        };
        global.TrilloAPI.devices.restoredefaults({ id: deviceId() }, finish, function () {
          finish(null);
        });
      });
    });
  }

  function clearDeviceList() {
    closeDialog('dialog_clear_device_list', function () {
      dialogOk('deviceListCleared').prop('disabled', true);
      openDialog('deviceListCleared', function () {
        // A refusal (the device went meanwhile) is not reported as a cleared list.
        var finish = function (reply) {
          dialogOk('deviceListCleared').prop('disabled', false);
          if (!reply || reply.error !== undefined) {
            closeDialog('deviceListCleared', writeFailed);
          }
        };
        global.TrilloAPI.devices.clearDeviceList({ id: deviceId() }, finish, function () {
          finish(null);
        });
      });
    });
  }

  // ---- language update by firmware ----------------------------------------------------------

  function hexDigits(pid) {
    return String(pid || '').replace(/^0x/i, '');
  }

  function runLanguageUpdate(language) {
    var device = state.device;
    if (!device) {
      return;
    }
    var update = global.TrilloAPI.updates.getupdate({ pid: device.pid }) || {};
    if (update.id) {
      var current = { id: update.id, path: update.path, updateType: update.updateType, nextComponent: 0,
        dfuparamLang: language, isLngChange: true };
      if (update.updateType === 'utFirmware') {
        var prerequisites = global.TrilloAPI.updates.checkPrerequisites({ pid: hexDigits(device.pid) }) || {};
        if (prerequisites.status !== 'ok') {
          call('updates', 'showPrerequisitesError', prerequisites);
          return;
        }
      }
      if (call('updates', 'canGoOverTheAir', device.pid)) {
        current.dfuparamIsWireless = true;
      }
      var updates = pageScripts.updates;
      if (updates && typeof updates.openLanguageConfirmation === 'function') {
        updates.openLanguageConfirmation(current);
      } else {
        global.EngineAPI.currentUpdate = current;
        openDialog('confirmLngFWDlg');
      }
      return;
    }
    global.TrilloAPI.updates.checkforupdates();
    restoreDisplay(copy(state.current));
    pageScripts.log('error', 'Update failed. Show error dialog. ErrorType: 0 ErrorCode: 10');
    $('#installErrorLanguage .settings-error-text').html(pageScripts.errorText(0, 10));
    openDialog('installErrorLanguage');
  }

  // ---- building the pages -------------------------------------------------------------------

  function onMenuClick(page) {
    var Changes = global.TrilloAPI && global.TrilloAPI.Changes;
    if (Changes) {
      Changes.forceEvent('userConfigChanged');
      Changes.forceEvent('deviceSettingChanged');
      if (page.plugins) {
        Changes.forceEvent('pluginConfigChanged');
      }
    }
    call('support', 'clearProductId');
  }

  function loadPage(index) {
    var page = PAGES[index];
    var last = index === PAGES.length - 1;
    pageScripts.createMenuItem(page.uri, page.menuId,
      last ? pageScripts.settingsLoaded : function () {},
      last ? null : function () {
        loadPage(index + 1);
      },
      function () {
        onMenuClick(page);
      },
      !last);
  }

  pageScripts.createMenuItems_settings = function () {
    if (isMassDfu()) {
      return;
    }
    loadPage(0);
  };

  // The change handlers the settings pages registered (their own and those of the software
  // settings' set-up). Other pages listen to the same events (the support page follows
  // userConfigChanged): only these go when the pages are replaced.
  var ownHandlers = [];

  function changeEntries() {
    var Changes = global.TrilloAPI && global.TrilloAPI.Changes;
    return Changes && $.isArray(Changes.entries) ? Changes.entries : [];
  }

  function unregisterEvents() {
    var Changes = global.TrilloAPI && global.TrilloAPI.Changes;
    if (Changes && $.isArray(Changes.entries)) {
      Changes.entries = Changes.entries.filter(function (entry) {
        return EVENTS.indexOf(entry.name) < 0 || ownHandlers.indexOf(entry.func) < 0;
      });
    }
    ownHandlers = [];
  }

  // Notes the handlers of the settings pages' events registered since `before` (a copy of the
  // entries) as the pages' own.
  function noteOwnHandlers(before) {
    changeEntries().forEach(function (entry) {
      if (before.indexOf(entry) < 0 && EVENTS.indexOf(entry.name) >= 0 && ownHandlers.indexOf(entry.func) < 0) {
        ownHandlers.push(entry.func);
      }
    });
  }

  function bindControls() {
    settingsPages().off('.settings')
      .on('change.settings', 'select.device-setting', function () {
        onListChange(this);
      })
      .on('click.settings', '.tone-preview', function () {
        onPreview(this);
      })
      .on('click.settings', '.settings-apply', function () {
        if (!isSpecialPage(this)) {
          apply(this);
        }
      })
      .on('click.settings', '.settings-cancel', function () {
        if (!isSpecialPage(this)) {
          cancel(this);
        }
      })
      .on('click.settings', 'a.learn-more', function (event) {
        event.preventDefault();
        openDialog($(this).attr('data-dialog'));
      })
      .on('click.settings', 'a.special-page-link', function (event) {
        event.preventDefault();
        $('#settingsSpecialLink').trigger('click');
      });
    $('#restoreDefaultsLink').off('.settings').on('click.settings', function (event) {
      event.preventDefault();
      if (state.device) {
        openDialog('dialog_restore_defaults');
      }
    });
    $('#clearDeviceListLink').off('.settings').on('click.settings', function (event) {
      event.preventDefault();
      if (state.device) {
        openDialog('dialog_clear_device_list');
      }
    });
    $('#dialog_restore_defaults .settings-confirm').off('.settings').on('click.settings', restoreDefaults);
    $('#dialog_clear_device_list .settings-confirm').off('.settings').on('click.settings', clearDeviceList);
    $('#installErrorLanguage .settings-error-cancel').off('.settings').on('click.settings', function () {
      readSettingsAgain();
    });
  }

  function deviceName(device) {
    return device.headsetproductname || device.productname || '';
  }

  function showLanguageEntries(device) {
    var groups = localization() ? localization() : null;
    showMenuEntry(7, false);
    showMenuEntry(9, !!(device && groups && groups.groupExsists(9, state.profileID)));
  }

  function showDeviceActions(device) {
    var data = device && localization() ? localization().getDeviceData(device.pid) || {} : {};
    var restore = String(data.isRestoreDefaults) === 'true';
    var clear = String(data.canClearDeviceList) === 'true';
    pageScripts.showMenuEntry('restoreDefaultsLink', restore);
    pageScripts.showMenuEntry('clearDeviceListLink', clear);
  }

  function profileOf(device) {
    var data = device && localization() ? localization().getDeviceData(device.pid) || {} : {};
    var id = parseInt(data.settingsProfileID, 10);
    return isNaN(id) ? 1 : id;
  }

  // The profile's settings with the options the device supports; the loaded profile is not
  // changed.
  function requestedSettings(device) {
    var settings = $.extend(true, [], localization() ? localization().getSettings(state.profileID) || [] : []);
    settings.forEach(function (setting, index) {
      if (!setting.values || !setting.values.length) {
        return;
      }
      state.request.settings[setting.id] = { value: setting.values[0].value, locked: false, isConstant: false,
        isWireless: false };
      if (hasOwn(FILTERED_SETTINGS, setting.id)) {
        var reply = global.TrilloAPI.devices.filterOptions({ deviceid: device.id, settingId: setting.id,
          settingIndex: index, values: setting.values }) || {};
        if (reply.settingId && $.isArray(reply.values)) {
          setting.values = reply.values.map(function (value) {
            var wanted = value && typeof value === 'object' ? value.value : value;
            return setting.values.filter(function (known) {
              return String(known.value) === String(wanted);
            })[0] || (typeof value === 'object' ? value : { value: value, text: value });
          });
        }
      }
    });
    return settings;
  }

  pageScripts.settingsLoaded = function (device, load) {
    if (!load) {
      unregisterEvents();
      GROUPS_HIDDEN_ON_UNLOAD.forEach(function (group) {
        showMenuEntry(group, false);
      });
      return;
    }
    if (isMassDfu()) {
      return;
    }
    // Listeners of pages built earlier go; the set-ups below register again.
    unregisterEvents();
    var registeredBefore = changeEntries().slice();
    state.device = device || null;
    state.cableOnlyHeadset = isCableOnlyHeadset(state.device);
    state.profileID = profileOf(device);
    state.tonePlaying = false;
    state.request = { deviceid: deviceId(), settings: {} };
    state.current = { deviceid: deviceId(), settings: {} };
    state.deviceRead = {};
    dropDeviceChanges();
    bindControls();
    [5, 6, 7, 8].forEach(function (group) {
      showMenuEntry(group, false);
    });
    // The page loader showed the Soundscaping entry; the new pages have no rows yet.
    pageScripts.showSoundscapeEntry();
    showLanguageEntries(device);
    showDeviceActions(device);
    call('softwareSettings', 'setup', device);
    noteOwnHandlers(registeredBefore);
    if (!device) {
      state.profileSettings = [];
      showEmptyGroups();
      return;
    }
    $('.settings-device-label').text(deviceName(device));
    state.profileSettings = requestedSettings(device);
    var mainSettings = state.profileSettings.filter(function (setting) {
      return setting.templateType !== 'HCISetting';
    });
    var special = state.profileSettings.length !== mainSettings.length;
    state.current = copy(state.request);
    global.TrilloAPI.devices.getsettings(state.request, function (reply) {
      if (!reply || !reply.settings) {
        waitOverlay(false);
        return;
      }
      call('specialSettings', 'collect', reply, state.profileSettings);
      state.current = { deviceid: deviceId(), settings: reply.settings };
      state.deviceRead = copy(reply.settings);
      createRows(reply, mainSettings);
      if (special) {
        createSpecialLinks(state.profileSettings);
        showMenuEntry(SPECIAL_GROUP, true);
        call('specialSettings', 'setup', device);
      } else {
        showMenuEntry(SPECIAL_GROUP, false);
      }
    }, function () {
      waitOverlay(false);
    });
    var Changes = global.TrilloAPI.Changes;
    Changes.register('deviceSettingChanged', onDeviceSettingChanged);
    Changes.register('tonePlayingChanged', onTonePlayingChanged);
    noteOwnHandlers(registeredBefore);
  };

  pageScripts.settings = {
    currentDeviceSettings: function (replacement) {
      if (replacement !== undefined) {
        state.current = replacement;
      }
      return state.current;
    },
    changedDeviceSettings: function (replacement) {
      if (replacement !== undefined) {
        state.changed = replacement;
      }
      return state.changed;
    },
    settingsProfileID: function () {
      return state.profileID;
    },
    createRows: createRows,
    restoreDisplay: restoreDisplay,
    // The updates page's candoupdate poll: while a call runs no tone is previewed.
    callRunning: function (running) {
      state.callRunning = !!running;
      refreshPreviews();
    },
    enableApplyCancel: enableApplyCancel,
    runLanguageUpdate: runLanguageUpdate,
    readSettingsAgain: readSettingsAgain,
    apply: apply,
    cancel: cancel
  };
}(this));
