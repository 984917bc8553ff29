#include "handset_handler/MXKParameterDefinition.h"

#include <string>

#include "common/StringUtil.h"
#include "loggfunc/tracker.h"

namespace handset {

const char* const kHandsetDeviceType = "Halvio Handset";

void CDeviceDefinition::AddParameter(const CMXKParameterInfo& parameter) {
  parameters[parameter.symbolicName] = parameter;
}

}  // namespace handset

namespace {

const DefinitionDialect kHandsetDialect = {
    "CMXKParameterDefinition::ParseDefinition2",
    {handset::kHandsetDeviceType},
    // The handsets report a version without minor number as "1.".
    /*minorZeroWhenAbsent=*/false,
    /*absentLimitIsZero=*/true,
    /*addressAndLengthOnly=*/true,
    /*memorySize=*/static_cast<uint32_t>(handset::kParameterMemorySize),
    /*enumScanFromFixedStart=*/true,
    handset::kHandsetTextEncoding,
};

}  // namespace

CMXKParameterDefinition::CMXKParameterDefinition() : CDefinitionReader(kHandsetDialect) {}

void CMXKParameterDefinition::ListDefinitionFiles(std::list<std::string>& paths) {
  for (const DefinitionFileEntry& entry : CDefinitionReader::ListDefinitionFiles())
    paths.push_back(entry.path);
}

std::unique_ptr<handset::CDeviceDefinition> CMXKParameterDefinition::LoadDefinition(
    const std::string& path) {
  auto definition = std::make_unique<handset::CDeviceDefinition>();
  if (!LoadInto(path, *definition)) return nullptr;
  return definition;
}

std::unique_ptr<handset::CDeviceDefinition> CMXKParameterDefinition::ParseDefinition(
    const std::string& text) {
  auto definition = std::make_unique<handset::CDeviceDefinition>();
  if (!ParseInto(text, *definition)) return nullptr;
  return definition;
}

std::string CMXKParameterDefinition::DecodeValue(const CMXKParameterInfo& parameter,
                                                 const CCircularBuffer& bytes) {
  CCircularBuffer copy(bytes);
  const std::string value(reinterpret_cast<const char*>(copy.GetData()),
                          static_cast<size_t>(copy.GetLength()));
  return parameter.DecodeValue(value, value);
}

bool CMXKParameterDefinition::EncodeValue(const CMXKParameterInfo& parameter,
                                          const std::string& text, CCircularBuffer& bytes) {
  bytes = CCircularBuffer();
  // Never past the parameter memory: a length that large could only come
  // from a definition that was not read through this reader.
  if (uint64_t{parameter.memoryAddress} + parameter.memoryLength > handset::kParameterMemorySize) {
    QVN_LOGTS(kLogError, kLogMaskGeneral,
              "Parameter '%s' at 0x%x (%u bytes) lies outside the %zu-byte parameter memory",
              PrintableText(parameter.symbolicName).c_str(), parameter.memoryAddress,
              parameter.memoryLength, handset::kParameterMemorySize);
    return false;
  }
  // A string longer than its memory fails: the bytes behind it belong to
  // other parameters. So does a format the shared encoder does not know.
  std::string encoded;
  if (!parameter.EncodeValue(text, encoded)) return false;
  encoded.resize(parameter.memoryLength, '\0');
  bytes = CCircularBuffer(encoded.data(), static_cast<int>(encoded.size()));
  return true;
}
