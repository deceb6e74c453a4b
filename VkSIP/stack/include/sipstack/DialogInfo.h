#pragma once
// application/dialog-info+xml (RFC 4235), reduced to the dialog attributes and state; the
// participant elements are neither written nor read.
#include <iosfwd>
#include <vector>

#include "sipstack/Contents.h"
#include "sipstack/Uri.h"

namespace sipstack {

class DialogInfo : public Contents {
public:
  struct Dialog {
    Data id;
    Data callId;
    Data localTag;
    Data remoteTag;
    Data direction;
    Data state;  // text of the state element
    Data event;  // attributes of the state element
    Data code;
  };

  DialogInfo() : Contents(getStaticType()) {}
  DialogInfo(const Data& body, const Mime& type) : Contents(type, body) {}
  DialogInfo(const DialogInfo&) = default;
  DialogInfo& operator=(const DialogInfo&) = default;
  static const Mime& getStaticType();
  Contents* clone() const override { return new DialogInfo(*this); }

  Data& version() {
    markChanged();
    return mVersion;
  }
  const Data& version() const {
    checkParsed();
    return mVersion;
  }
  // "full" or "partial".
  Data& state() {
    markChanged();
    return mState;
  }
  const Data& state() const {
    checkParsed();
    return mState;
  }
  Uri& entity() {
    markChanged();
    return mEntity;
  }
  const Uri& entity() const {
    checkParsed();
    return mEntity;
  }
  std::vector<Dialog>& dialogs() {
    markChanged();
    return mDialogs;
  }
  const std::vector<Dialog>& dialogs() const {
    checkParsed();
    return mDialogs;
  }
  size_t numDialogs() const { return dialogs().size(); }

  // False without dialogs or when the first dialog's state is empty; else true and the state.
  bool GetFirstDialogState(Data* state = nullptr) const;

  void encodeParsed(std::string& out) const override;

protected:
  void parse(const Data& raw) override;

private:
  Data mVersion;
  Data mState;
  Uri mEntity;
  std::vector<Dialog> mDialogs;
};

std::ostream& operator<<(std::ostream& s, const DialogInfo::Dialog& dialog);

}  // namespace sipstack
