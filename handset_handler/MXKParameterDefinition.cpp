#include "handset_handler/MXKParameterDefinition.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/MyFile.h"
#include "common/Properties.h"
#include "common/StringUtil.h"
#include "common/Version.h"
#include "loggfunc/tracker.h"
#include "pager_handler/Strtoul32.h"

using vlCommonClasses::CXmlNode;

namespace handset {

const char* const kHandsetDeviceType = "Halvio Handset";

void CDeviceDefinition::AddParameter(const CMXKParameterInfo& parameter) {
  parameters[parameter.symbolicName] = parameter;
}

}  // namespace handset

namespace {

constexpr const char* kBlanks = " \t\r\n";
constexpr int kMaxDecimalBytes = 4;

bool IsElementNamed(const CXmlNode& node, const char* name) {
  return node.IsElement() && node.GetName() && strcasecmp(node.GetName(), name) == 0;
}

// A signed decimal as atoi reads it (0 without digits), held within 32 bits.
int32_t ToInt32(const std::string& text) {
  const long long number = std::strtoll(text.c_str(), nullptr, 10);
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(number);
}

std::vector<std::string> Pieces(const std::string& text, const char* separators) {
  std::vector<std::string> pieces;
  for (std::string& piece : SplitString(text, separators))
    if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

void ParseDecimal(const CXmlNode& decimal, CMXKParameterInfo& info) {
  for (CXmlNode child = decimal.GetFirstChild(); child; child = child.GetNext()) {
    if (IsElementNamed(child, "decimalPresentation")) {
      info.minimum = ToInt32(child.GetAttribute("minValue"));
      info.maximum = ToInt32(child.GetAttribute("maxValue"));
    } else if (IsElementNamed(child, "enumPresentation")) {
      info.minimum = 99999;
      info.maximum = 0;
      for (CXmlNode element = child.GetFirstChild(); element; element = element.GetNext()) {
        if (!IsElementNamed(element, "element")) continue;
        const int32_t number = ToInt32(Trim(element.GetContent(), kBlanks));
        if (number < info.minimum) info.minimum = number;
        if (number > info.maximum) info.maximum = number;
      }
    } else {
      continue;
    }
    info.hasMinimum = info.hasMaximum = true;
  }
}

void ParseDataFormat(const CXmlNode& dataFormat, CMXKParameterInfo& info) {
  for (CXmlNode format = dataFormat.GetFirstChild(); format; format = format.GetNext()) {
    if (IsElementNamed(format, "decimal")) {
      info.dataFormat = kMXKDecimal;
      ParseDecimal(format, info);
    } else if (IsElementNamed(format, "hex")) {
      info.dataFormat = kMXKHex;
    } else if (IsElementNamed(format, "string")) {
      info.dataFormat = kMXKString;
    } else {
      continue;
    }
    info.defaultValue = format.GetAttribute("defaultValue");
    return;
  }
}

void ApplyComment(const std::string& comment, CMXKParameterInfo& info) {
  const std::vector<std::string> pieces = Pieces(Trim(comment, kBlanks), ":");
  if (pieces.size() < 2) return;
  if (pieces[0] == "memoryAddress") info.memoryAddress = Strtoul32(pieces[1].c_str(), nullptr, 16);
  else if (pieces[0] == "memoryLength") info.memoryLength = Strtoul32(pieces[1].c_str(), nullptr, 10);
}

}  // namespace

void CMXKParameterDefinition::ListDefinitionFiles(std::list<std::string>& paths) {
  const std::string marker = std::string(" deviceType=\"") + handset::kHandsetDeviceType + "\" ";
  const std::string folder = GetDefDirectory();
  if (folder.empty()) return;
  for (const std::string& name : ListFiles(folder, "def")) {
    const std::string path = JoinPath(folder, name);
    std::ifstream file(path, std::ios::binary);
    if (!file) continue;
    std::string head(kListingPrefix, '\0');
    file.read(&head[0], static_cast<std::streamsize>(head.size()));
    if (static_cast<size_t>(file.gcount()) != kListingPrefix) continue;
    if (head.find(marker) != std::string::npos) paths.push_back(path);
  }
}

std::unique_ptr<handset::CDeviceDefinition> CMXKParameterDefinition::FromRoot() {
  const CXmlNode root = m_document.GetRootElement();
  if (!root) return nullptr;
  auto definition = std::make_unique<handset::CDeviceDefinition>();
  ParseRoot(root, *definition);
  m_document.Free();
  return definition;
}

std::unique_ptr<handset::CDeviceDefinition> CMXKParameterDefinition::LoadDefinition(
    const std::string& path) {
  const std::string shown = PrintableText(path);
  if (!FileExists(path)) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Parameter definition '%s' file not found!",
              shown.c_str());
    return nullptr;
  }
  if (!m_document.Load(path)) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Error in parsing parameter definition '%s'!",
              shown.c_str());
    return nullptr;
  }
  auto definition = FromRoot();
  if (!definition) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Empty parameter definition '%s'!", shown.c_str());
    m_document.Free();
  }
  return definition;
}

std::unique_ptr<handset::CDeviceDefinition> CMXKParameterDefinition::ParseDefinition(
    const std::string& text) {
  if (!m_document.Parse(text)) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Error parsing parameter definition!");
    return nullptr;
  }
  auto definition = FromRoot();
  if (!definition) {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Empty parameter definition!");
    m_document.Free();
  }
  return definition;
}

bool CMXKParameterDefinition::ParseRoot(const CXmlNode& root,
                                        handset::CDeviceDefinition& definition) {
  if (!root.GetName() || std::string(root.GetName()) != "parameter_def") {
    QVN_LOGTS(kLogDebug, kLogMaskDefFiles, "Invalid definition file format");
    return false;
  }
  if (!root.GetAttribute("protocolVersion").empty()) {
    const CVersion version(root.GetAttribute("parameterVersion"));
    if (!version.IsEmpty()) {
      // A version without minor number gives "1." as the handsets report it.
      definition.parameterVersion = version.MajorToString() + "." + version.MinorToString();
    }
    QVN_LOGTS(kLogDebug, kLogMaskGeneral, "Parameter Definition (v2); ParameterVersion: %s",
              PrintableText(definition.parameterVersion).c_str());
  }
  return ParseDefinition2(root, definition);
}

bool CMXKParameterDefinition::ParseDefinition2(const CXmlNode& node,
                                               handset::CDeviceDefinition& definition) {
  for (CXmlNode child = node.GetFirstChild(); child; child = child.GetNext()) {
    if (IsElementNamed(child, "group") || IsElementNamed(child, "parameters")) {
      ParseDefinition2(child, definition);
    } else if (IsElementNamed(child, "parameter")) {
      const CMXKParameterInfo info = ParseParameter(child);
      if (!info.IsEmpty()) definition.AddParameter(info);
    }
  }
  return true;
}

CMXKParameterInfo CMXKParameterDefinition::ParseParameter(const CXmlNode& node) {
  CMXKParameterInfo info;
  for (CXmlNode child = node.GetFirstChild(); child; child = child.GetNext()) {
    if (child.IsComment()) ApplyComment(child.GetContent(), info);
    else if (IsElementNamed(child, "symbolicName")) info.symbolicName = child.GetContent();
    else if (IsElementNamed(child, "dataFormat")) ParseDataFormat(child, info);
  }
  return info;
}

std::string CMXKParameterDefinition::DecodeValue(const CMXKParameterInfo& parameter,
                                                 const CCircularBuffer& bytes) {
  CCircularBuffer copy(bytes);
  const int count = copy.GetLength();
  const uint8_t* data = copy.GetData();
  switch (parameter.dataFormat) {
    case kMXKHex: {
      std::string text;
      char digits[3];
      for (int i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", data[i]);
        text += digits;
      }
      return text;
    }
    case kMXKDecimal: {
      if (count > kMaxDecimalBytes) {
        QVN_LOGTS(kLogError, 0, "Decimal value for %s has too many bytes (%u)",
                  PrintableText(parameter.symbolicName).c_str(), static_cast<unsigned>(count));
        return std::string();
      }
      uint32_t value = 0;
      for (int i = count - 1; i >= 0; --i) value = (value << 8) | data[i];
      return std::to_string(value);
    }
    case kMXKString: {
      // The memory holds a C string: what follows its end is no part of it.
      const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
      return text.substr(0, text.find('\0'));
    }
    default:
      return std::string();
  }
}

CCircularBuffer CMXKParameterDefinition::EncodeValue(const CMXKParameterInfo& parameter,
                                                     const std::string& text) {
  const size_t length = parameter.memoryLength;
  std::string bytes;
  switch (parameter.dataFormat) {
    case kMXKHex:
      bytes = HexTextToBytes(text, length);
      break;
    case kMXKDecimal: {
      if (length > kMaxDecimalBytes) {
        QVN_LOGTS(kLogError, 0, "Decimal value for %s has too many bytes (%u)",
                  PrintableText(parameter.symbolicName).c_str(), static_cast<unsigned>(length));
        return CCircularBuffer();
      }
      uint32_t value = Strtoul32(text.c_str(), nullptr, 10);
      for (size_t i = 0; i < length; ++i, value >>= 8) bytes += static_cast<char>(value & 0xFF);
      break;
    }
    case kMXKString:
      bytes = text;
      break;
    default:
      break;
  }
  // Never past the parameter's own memory: the bytes behind it belong to
  // other parameters.
  bytes.resize(length, '\0');
  return CCircularBuffer(bytes.data(), static_cast<int>(bytes.size()));
}
