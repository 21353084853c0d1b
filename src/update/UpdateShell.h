#pragma once

#include <QString>

// The desktop operations of the self-update: opening a web page in the browser and handing a
// downloaded installer to the desktop's opener. The program never runs a downloaded file itself;
// what the opener does with it is the desktop's choice. Tests replace this to see what would have
// been opened instead of launching anything.
//
// Results follow the shell's convention: a value above 32 means the page or file was handed over;
// any other value is a failure code shown to the operator. User-interface thread only.
class IPosUpdateShell {
 public:
  virtual ~IPosUpdateShell() = default;
  virtual int OpenUrl(const QString& Url) = 0;
  virtual int OpenFile(const QString& Path) = 0;
};

// The desktop's own opener (QDesktopServices). OpenFile answers 2 when the file does not exist;
// a refusal by the desktop answers 31, the shell's code for "no application is associated".
class TDesktopUpdateShell final : public IPosUpdateShell {
 public:
  static constexpr int KOpened = 33;
  static constexpr int KFileNotFound = 2;
  static constexpr int KNoAssociation = 31;

  int OpenUrl(const QString& Url) override;
  int OpenFile(const QString& Path) override;
};
