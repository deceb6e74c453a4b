// The marshalling tables of the server object's interfaces: every slot in order with its arguments,
// and how a slot answers (built, retired in one of its three forms, or not yet part of the server).
#pragma once

#include <string>
#include <vector>

#include "COM/ClPBX.h"
#include "com/remote/Marshal.h"

namespace AdminCom {

enum class ESlotForm { Built, RetiredT, RetiredL, RetiredS, NotYetBuilt };

struct SSlotInfo {
  std::string name;
  ESlotForm form;
  std::vector<Com::Remote::SArgInfo> args;
  std::string traceName = "";  // empty: "SClPBX::" and the name
  bool adminOnly = false;
};

struct SInterfaceInfo {
  IID iid;
  std::string name;
  std::vector<SSlotInfo> slots;
};

// The server object's interfaces in the order its QueryInterface matches them.
const std::vector<SInterfaceInfo>& PBXInterfaces();
// Registers the tables with the wire and the class's interface list (once).
void RegisterPBXTables();
// The user object's interfaces (IClUserInternal has no table: clients never reach it).
const std::vector<SInterfaceInfo>& UserInterfaces();
void RegisterUserTables();
// The user's phone book object's interfaces: the book and its enumerator.
const std::vector<SInterfaceInfo>& PhoneBookInterfaces();
void RegisterPhoneBookTables();
// The user's list enumerators and the collection objects of extensions and MSNs.
void RegisterUserListTables();

}  // namespace AdminCom
