// The agent framework's COM server: its class, its root interface and the
// three named interfaces it hands out, and the callback it accepts. Slots
// count the IUnknown (0-2) and IDispatch (3-6) slots; a slot the server gives
// no meaning answers E_NOTIMPL.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace zebfw {

using vexa::platform::BSTR;
using vexa::platform::ComGuid;
using vexa::platform::HRESULT;
using vexa::platform::IDispatch;
using vexa::platform::IUnknown;

// Every constant here is the braced text form of a GUID, the form getInterface takes as iidText;
// this one identifies the server's class.
constexpr wchar_t kCLSID_ZebFramework[] = L"{50CCECAC-7286-4CA0-9AD0-E309A2318482}";
// The root interface's IID; the scheduler, logging and updater interfaces are then reached through
// its getInterface.
constexpr wchar_t kIID_IZebClassFactory[] = L"{026F9603-6243-427D-B740-08D11BC5A392}";
// Passed as iidText together with the name "Scheduler".
constexpr wchar_t kIID_IZebScheduler[] = L"{846BEF02-7F37-43B4-80DA-C763F782EE93}";
// Passed together with the name "Logging".
constexpr wchar_t kIID_IZebLogging[] = L"{AAECF2D2-CBCF-4022-AC8B-013B63731985}";
// Passed together with the name "Updater".
constexpr wchar_t kIID_IZebUpdater[] = L"{A33F52E5-9F67-459C-95D3-8420B50E7183}";
// Identifies the client's callback object, the kind registerCallback accepts, rather than an
// interface the server hands out.
constexpr wchar_t kIID_IFrameworkCallback[] = L"{69B9BCAF-BF14-4BFF-997D-DC8D4AB0228F}";

// Implemented on the client side and handed to IZebClassFactory::registerCallback, so its slot
// layout is the contract with the server.
class IFrameworkCallback : public IDispatch {
 public:
  virtual HRESULT notify() = 0;     // 7
  // Holds slot 8; removing it would shrink the interface to eight slots.
  virtual HRESULT reserved8() = 0;  // 8

 protected:
  // Protected and non-virtual: code holding an IFrameworkCallback pointer cannot delete it, so its
  // lifetime goes only through the IUnknown slots; every interface below follows the same rule.
  ~IFrameworkCallback() = default;
};

// The first interface a client holds; getInterface hands out the other three, and the order of
// these three declarations fixes their slots.
class IZebClassFactory : public IDispatch {
 public:
  // "Scheduler", "Logging" or "Updater" with the braced text of its IID.
  virtual HRESULT getInterface(BSTR name, BSTR iidText, IUnknown** out) = 0;  // 7
  // Its result shares its name with the frameworkValue argument of IZebUpdater's runUpdateNow and
  // passPluginContext.
  virtual HRESULT getFrameworkValue(std::int32_t* value) = 0;                 // 8
  // Takes the client's IFrameworkCallback, the object kIID_IFrameworkCallback identifies.
  virtual HRESULT registerCallback(IFrameworkCallback* callback) = 0;         // 9

 protected:
  ~IZebClassFactory() = default;
};

// A task's trigger: 31 values, each read and written through its own pair of
// slots; the server gives them their meaning. Values 1, 20 and 21 are flags,
// 2 to 9 are 16-bit numbers, the rest 32-bit numbers. Value 21 sits after
// value 31 in the table.
class IZebTrigger : public IDispatch {
 public:
  // Slots follow a fixed pattern: value 1 at 7 and 8, then value n from 2 to 20 at 2n+6 and 2n+7
  // (value 9 at 24 and 25), value n from 22 to 31 at 2n+4 and 2n+5 (value 22 at 48), and value 21
  // last at 68 and 69. An inserted or moved declaration shifts every later slot.
  virtual HRESULT getValue1(bool* value) = 0;           // 7
  virtual HRESULT setValue1(bool value) = 0;            // 8
  // Holds slot 9 so that value 2 starts at 10.
  virtual HRESULT reserved9() = 0;                      // 9
  // Values 2 to 9 are unsigned 16-bit: a setter cannot carry anything above 65535 or below 0, so a
  // caller converting from int has to range-check first.
  virtual HRESULT getValue2(std::uint16_t* value) = 0;  // 10
  virtual HRESULT setValue2(std::uint16_t value) = 0;   // 11
  virtual HRESULT getValue3(std::uint16_t* value) = 0;  // 12
  virtual HRESULT setValue3(std::uint16_t value) = 0;   // 13
  virtual HRESULT getValue4(std::uint16_t* value) = 0;  // 14
  virtual HRESULT setValue4(std::uint16_t value) = 0;   // 15
  virtual HRESULT getValue5(std::uint16_t* value) = 0;  // 16
  virtual HRESULT setValue5(std::uint16_t value) = 0;   // 17
  virtual HRESULT getValue6(std::uint16_t* value) = 0;  // 18
  virtual HRESULT setValue6(std::uint16_t value) = 0;   // 19
  virtual HRESULT getValue7(std::uint16_t* value) = 0;  // 20
  virtual HRESULT setValue7(std::uint16_t value) = 0;   // 21
  virtual HRESULT getValue8(std::uint16_t* value) = 0;  // 22
  virtual HRESULT setValue8(std::uint16_t value) = 0;   // 23
  virtual HRESULT getValue9(std::uint16_t* value) = 0;  // 24
  virtual HRESULT setValue9(std::uint16_t value) = 0;   // 25
  // Value 10 begins the signed 32-bit values, which run to 19 and resume at 22.
  virtual HRESULT getValue10(std::int32_t* value) = 0;  // 26
  virtual HRESULT setValue10(std::int32_t value) = 0;   // 27
  virtual HRESULT getValue11(std::int32_t* value) = 0;  // 28
  virtual HRESULT setValue11(std::int32_t value) = 0;   // 29
  virtual HRESULT getValue12(std::int32_t* value) = 0;  // 30
  virtual HRESULT setValue12(std::int32_t value) = 0;   // 31
  virtual HRESULT getValue13(std::int32_t* value) = 0;  // 32
  virtual HRESULT setValue13(std::int32_t value) = 0;   // 33
  virtual HRESULT getValue14(std::int32_t* value) = 0;  // 34
  virtual HRESULT setValue14(std::int32_t value) = 0;   // 35
  virtual HRESULT getValue15(std::int32_t* value) = 0;  // 36
  virtual HRESULT setValue15(std::int32_t value) = 0;   // 37
  virtual HRESULT getValue16(std::int32_t* value) = 0;  // 38
  virtual HRESULT setValue16(std::int32_t value) = 0;   // 39
  virtual HRESULT getValue17(std::int32_t* value) = 0;  // 40
  virtual HRESULT setValue17(std::int32_t value) = 0;   // 41
  virtual HRESULT getValue18(std::int32_t* value) = 0;  // 42
  virtual HRESULT setValue18(std::int32_t value) = 0;   // 43
  virtual HRESULT getValue19(std::int32_t* value) = 0;  // 44
  virtual HRESULT setValue19(std::int32_t value) = 0;   // 45
  // Value 20, a flag, ends the consecutive run; value 21 does not follow it.
  virtual HRESULT getValue20(bool* value) = 0;          // 46
  virtual HRESULT setValue20(bool value) = 0;           // 47
  // Value 22 takes slot 48, directly after value 20's setter at 47.
  virtual HRESULT getValue22(std::int32_t* value) = 0;  // 48
  virtual HRESULT setValue22(std::int32_t value) = 0;   // 49
  virtual HRESULT getValue23(std::int32_t* value) = 0;  // 50
  virtual HRESULT setValue23(std::int32_t value) = 0;   // 51
  virtual HRESULT getValue24(std::int32_t* value) = 0;  // 52
  virtual HRESULT setValue24(std::int32_t value) = 0;   // 53
  virtual HRESULT getValue25(std::int32_t* value) = 0;  // 54
  virtual HRESULT setValue25(std::int32_t value) = 0;   // 55
  virtual HRESULT getValue26(std::int32_t* value) = 0;  // 56
  virtual HRESULT setValue26(std::int32_t value) = 0;   // 57
  virtual HRESULT getValue27(std::int32_t* value) = 0;  // 58
  virtual HRESULT setValue27(std::int32_t value) = 0;   // 59
  virtual HRESULT getValue28(std::int32_t* value) = 0;  // 60
  virtual HRESULT setValue28(std::int32_t value) = 0;   // 61
  virtual HRESULT getValue29(std::int32_t* value) = 0;  // 62
  virtual HRESULT setValue29(std::int32_t value) = 0;   // 63
  virtual HRESULT getValue30(std::int32_t* value) = 0;  // 64
  virtual HRESULT setValue30(std::int32_t value) = 0;   // 65
  virtual HRESULT getValue31(std::int32_t* value) = 0;  // 66
  virtual HRESULT setValue31(std::int32_t value) = 0;   // 67
  // Value 21's pair is last: placing it by the 2n+6 rule of values 2 to 20 would give slot 48,
  // which belongs to getValue22, so a call made by that rule reaches the wrong value.
  virtual HRESULT getValue21(bool* value) = 0;          // 68
  virtual HRESULT setValue21(bool value) = 0;           // 69

 protected:
  ~IZebTrigger() = default;
};

// A task of the agent scheduler; only the slots its callers use have names.
class IZebTask : public IDispatch {
 public:
  // Unnamed slots are declared as reserved so the named ones keep their places; this interface's
  // gaps are 7, 10, 15, 16, 19, 23, 30, 33, 34 and 37.
  virtual HRESULT reserved7() = 0;                                      // 7
  // Getters and setters sit in adjacent pairs, getter first; setPattern, setTexts, save and
  // getTrigger stand alone.
  virtual HRESULT getEnabled(bool* enabled) = 0;                        // 8
  virtual HRESULT setEnabled(bool enabled) = 0;                         // 9
  virtual HRESULT reserved10() = 0;                                     // 10
  virtual HRESULT getNumber(std::int32_t* value) = 0;                   // 11
  virtual HRESULT setNumber(std::int32_t value) = 0;                    // 12
  virtual HRESULT getFlag(bool* value) = 0;                             // 13
  virtual HRESULT setFlag(bool value) = 0;                              // 14
  virtual HRESULT reserved15() = 0;                                     // 15
  virtual HRESULT reserved16() = 0;                                     // 16
  virtual HRESULT getCount(std::int32_t* value) = 0;                    // 17
  virtual HRESULT setCount(std::int32_t value) = 0;                     // 18
  virtual HRESULT reserved19() = 0;                                     // 19
  virtual HRESULT setPattern(BSTR pattern) = 0;                         // 20
  virtual HRESULT getTextA(BSTR* text) = 0;                             // 21
  virtual HRESULT setTextA(BSTR text) = 0;                              // 22
  virtual HRESULT reserved23() = 0;                                     // 23
  virtual HRESULT getOwner(BSTR* softwareId) = 0;                       // 24
  virtual HRESULT setOwner(BSTR softwareId) = 0;                        // 25
  virtual HRESULT getPluginKey(BSTR* pluginKey) = 0;                    // 26
  virtual HRESULT setPluginKey(BSTR pluginKey) = 0;                     // 27
  // Addresses one value by section and key, the same pair of names TaskData carries for a
  // scheduled task.
  virtual HRESULT getSetting(BSTR section, BSTR key, BSTR* value) = 0;  // 28
  virtual HRESULT setSetting(BSTR section, BSTR key, BSTR value) = 0;   // 29
  virtual HRESULT reserved30() = 0;                                     // 30
  virtual HRESULT setTexts(BSTR a, BSTR b, BSTR c) = 0;                 // 31
  virtual HRESULT save() = 0;                                           // 32
  virtual HRESULT reserved33() = 0;                                     // 33
  virtual HRESULT reserved34() = 0;                                     // 34
  virtual HRESULT getTextB(BSTR* text) = 0;                             // 35
  virtual HRESULT setTextB(BSTR text) = 0;                              // 36
  virtual HRESULT reserved37() = 0;                                     // 37
  // The only slot here that hands out another interface, and the last declared, so this interface
  // ends at slot 38.
  virtual HRESULT getTrigger(IZebTrigger** trigger) = 0;                // 38

 protected:
  ~IZebTask() = default;
};

// The scheduler's task ids, one after the other.
class IZebTaskEnum : public IDispatch {
 public:
  // Slots 7 and 8 are unnamed, so close at 9 is the first usable slot.
  virtual HRESULT reserved7() = 0;          // 7
  virtual HRESULT reserved8() = 0;          // 8
  virtual HRESULT close() = 0;              // 9
  virtual HRESULT first(BSTR* taskId) = 0;  // 10
  virtual HRESULT next(BSTR* taskId) = 0;   // 11

 protected:
  ~IZebTaskEnum() = default;
};

// The agent scheduler. The stand-in has no task store: its server answers
// every task call E_NOTIMPL (the updater never makes one).
class IZebScheduler : public IDispatch {
 public:
  // addTask takes an id the caller already has, while createTask is the one call here that writes
  // a task id out along with the task.
  virtual HRESULT addTask(BSTR taskId) = 0;                                    // 7
  virtual HRESULT createTask(BSTR* taskId, IZebTask** task) = 0;               // 8
  virtual HRESULT getTask(BSTR taskId, IZebTask** task) = 0;                   // 9
  virtual HRESULT reserved10() = 0;                                            // 10
  // deleteTask and findTask name a task by its id together with a plug-in key, the value
  // IZebTask::setPluginKey stores.
  virtual HRESULT deleteTask(BSTR taskId, BSTR pluginKey) = 0;                 // 11
  // The enumeration walks the ids that getTask, deleteTask and findTask take.
  virtual HRESULT enumTasks(IZebTaskEnum** tasks) = 0;                         // 12
  virtual HRESULT reserved13() = 0;                                            // 13
  virtual HRESULT findTask(BSTR taskId, BSTR pluginKey, IZebTask** task) = 0;  // 14
  virtual HRESULT reserved15() = 0;                                            // 15
  // readValueA, B and C each read an int32 by task id, at 16, 20 and 21; the three reserved slots
  // 17 to 19 between them must stay for B and C to keep their places.
  virtual HRESULT readValueA(BSTR taskId, std::int32_t* value) = 0;            // 16
  virtual HRESULT reserved17() = 0;                                            // 17
  virtual HRESULT reserved18() = 0;                                            // 18
  virtual HRESULT reserved19() = 0;                                            // 19
  virtual HRESULT readValueB(BSTR taskId, std::int32_t* value) = 0;            // 20
  virtual HRESULT readValueC(BSTR taskId, std::int32_t* value) = 0;            // 21

 protected:
  ~IZebScheduler() = default;
};

// Only IDispatch's slots: what getInterface gives for "Logging" offers nothing callable past slot
// 6.
class IZebLogging : public IDispatch {
 protected:
  ~IZebLogging() = default;
};

class IZebUpdater : public IDispatch {
 public:
  // Calls that concern one plug-in take its key first, at slots 7, 8, 19, 22, 25 and 26.
  virtual HRESULT passPluginText(BSTR pluginKey, BSTR text) = 0;                             // 7
  virtual HRESULT runUpdateNow(BSTR pluginKey, std::int32_t frameworkValue, bool flag) = 0;  // 8
  virtual HRESULT stopUpdate() = 0;                                                          // 9
  virtual HRESULT reserved10() = 0;                                                          // 10
  virtual HRESULT getUpdateState(std::int32_t* state) = 0;                                   // 11
  // Slots 12 to 17 are six unnamed slots in a row; all of them must stay declared for passText to
  // land on 18.
  virtual HRESULT reserved12() = 0;                                                          // 12
  virtual HRESULT reserved13() = 0;                                                          // 13
  virtual HRESULT reserved14() = 0;                                                          // 14
  virtual HRESULT reserved15() = 0;                                                          // 15
  virtual HRESULT reserved16() = 0;                                                          // 16
  virtual HRESULT reserved17() = 0;                                                          // 17
  virtual HRESULT passText(BSTR text) = 0;                                                   // 18
  virtual HRESULT passPluginPair(BSTR pluginKey, BSTR first, BSTR empty, BSTR second) = 0;   // 19
  virtual HRESULT callUpdater() = 0;                                                         // 20
  virtual HRESULT readValue(std::int32_t* value) = 0;                                        // 21
  virtual HRESULT passPluginContext(BSTR pluginKey, std::int32_t frameworkValue) = 0;        // 22
  virtual HRESULT reserved23() = 0;                                                          // 23
  virtual HRESULT reserved24() = 0;                                                          // 24
  virtual HRESULT passPluginTexts(BSTR pluginKey, BSTR a, BSTR b, BSTR c, BSTR d) = 0;       // 25
  // Same section, key and value as IZebTask::setSetting, with the plug-in key in front.
  virtual HRESULT setPluginSetting(BSTR pluginKey, BSTR section, BSTR key, BSTR value) = 0;  // 26

 protected:
  ~IZebUpdater() = default;
};

}  // namespace zebfw
