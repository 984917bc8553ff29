/*
 * Writes an application's web-status XML file so that readers see either the old file or the
 * complete new one. Write holds the lock, creates a hidden temporary file in the same folder, and
 * opens it as m_file. The subclass hooks then fill it through Print, which writes only while
 * m_file is open. Last, the temporary file is renamed over the final path.
 */
#include "ccZyntraFramework/ApplicationWebStatus.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>

#include "loggfunc/loggfunc.h"

namespace {
// What an ordinarily created file would get: the web pages read it.
constexpr mode_t kFileMode = 0644;
}  // namespace

CApplicationWebStatus::CApplicationWebStatus(const char* fileName, const char* displayName) {
  SetNames(fileName, displayName);
}

void CApplicationWebStatus::SetNames(const char* fileName, const char* displayName) {
  vlCommonClasses::CCriticalSectionLock lock(m_lock);
  m_fileName = fileName ? fileName : "";
  m_displayName = displayName ? displayName : m_fileName;
}

std::string CApplicationWebStatus::Folder() {
  const char* folder = getenv("QVN_WEBSTATUS_DIR");
  // An unset or empty variable falls back to "/tmp". Trailing slashes are cut but a lone "/" is
  // kept, so "/var/ws//" becomes "/var/ws".
  std::string path = folder && *folder ? folder : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string CApplicationWebStatus::GetPath() const {
  return Folder() + "/" + m_fileName + ".xml";
}

void CApplicationWebStatus::Print(const char* format, ...) {
  if (!m_file) return;
  va_list args;
  va_start(args, format);
  vfprintf(m_file, format, args);
  va_end(args);
}

bool CApplicationWebStatus::Write() {
  vlCommonClasses::CCriticalSectionLock lock(m_lock);
  const std::string path = GetPath();
  std::string temp = Folder() + "/." + m_fileName + ".xml.XXXXXX";
  // mkstemp fills the six X characters in place, which is why the buffer must be writable.
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) return false;
  // mkstemp creates the file as 0600, so the mode is widened for the web pages to read it.
  fchmod(fd, kFileMode);
  m_file = fdopen(fd, "wb");
  if (!m_file) {
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  Print("<application name=\"%s\">\n", m_displayName.c_str());
  WriteAppInfo();
  Print("<logoptions>\n");
  WriteLogOptions();
  Print("</logoptions>\n");
  Print("</application>\n");
  const bool written = !ferror(m_file);
  // Buffered write errors may surface only at fclose, so both ferror and fclose are checked.
  const bool closed = fclose(m_file) == 0;
  m_file = nullptr;
  // rename replaces whatever has the name, a link included, without
  // following it.
  if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

namespace vlCommonClasses {

void CZKTApplicationWebStatus::WriteLogOptions() {
  Print("<log_cbox current=\"%d\" bit=\"%d\">%s</log_cbox>\n", LogIsEnabled(1) ? 1 : 0, 0,
        "Standard debug");
}

}  // namespace vlCommonClasses
