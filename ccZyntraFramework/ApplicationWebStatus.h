#pragma once
// The web-status file: a small XML file that the platform's web pages show
// for each application, with its name and its log-option check boxes.
//
// The file keeps its fixed name "/tmp/<file name>.xml" (the folder can be
// moved with QVN_WEBSTATUS_DIR). Because the folder is shared, the file is
// written to a temporary file beside it and renamed over it, so a link
// planted at its name is replaced and never followed.
#include <cstdio>
#include <string>

#include "common/CriticalSection.h"

class CApplicationWebStatus {
 public:
  CApplicationWebStatus(const char* fileName, const char* displayName);
  virtual ~CApplicationWebStatus() = default;
  CApplicationWebStatus(const CApplicationWebStatus&) = delete;
  CApplicationWebStatus& operator=(const CApplicationWebStatus&) = delete;

  // Null display name: the file name.
  void SetNames(const char* fileName, const char* displayName);
  // Writes the whole file; false when it could not be written (nothing is
  // logged, and an earlier file stays as it was).
  bool Write();
  // The folder of the file: QVN_WEBSTATUS_DIR, else "/tmp".
  static std::string Folder();
  std::string GetPath() const;

  const std::string& GetFileName() const { return m_fileName; }
  const std::string& GetDisplayName() const { return m_displayName; }

 protected:
  // Write their part of the file while it is open, with Print.
  virtual void WriteLogOptions() = 0;
  virtual void WriteAppInfo() = 0;
  void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::string m_fileName;
  std::string m_displayName;
  FILE* m_file = nullptr;
  CCriticalSection m_lock;
};

namespace vlCommonClasses {

// The applications' web status: one check box, for the standard debug bit.
class CZKTApplicationWebStatus : public CApplicationWebStatus {
 public:
  CZKTApplicationWebStatus() : CApplicationWebStatus("", nullptr) {}

 protected:
  void WriteLogOptions() override;
  void WriteAppInfo() override {}
};

}  // namespace vlCommonClasses
