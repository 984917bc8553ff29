/*
 * Maps a fileDownloadRequest payload between its fields and XML. WriteBody always writes Action,
 * ActivationTime and Size, and writes Content, Owner, Location and Checksum only when non-empty,
 * with type attributes taken from null-terminated name tables. ReadBody reads the same elements
 * and takes attributes only from elements it found, so fields of missing elements keep their
 * values.
 */
#include "zml_data/FileDownloadRequestData.h"

namespace vlCommonClasses {

// Null-terminated tables, so the enum helpers can find their end; a name's position in the table
// matches the value kept in the corresponding type field.
const char* const kFileDownloadActionTypes[] = {"new", "stop", nullptr};
const char* const kFileDownloadLocationTypes[] = {"URI", "FTP", nullptr};
const char* const kFileDownloadChecksumTypes[] = {"MD5", "CRC32", nullptr};

namespace {

constexpr const char kClass[] = "fileDownloadRequest";

const ElementDescriptor kContent = {kXmlText, 0, 255, 0, true, "Content"};
const ElementDescriptor kOwner = {kXmlText, 0, 100, 0, false, "Owner"};
const ElementDescriptor kLocation = {kXmlText, 0, 255, 0, true, "Location"};
const ElementDescriptor kActivationTime = {kXmlUnsigned, 0, 255, 4, false, "ActivationTime"};
const ElementDescriptor kSize = {kXmlUnsigned, 1, 0xFFFFFFFF, 0, false, "Size"};
const ElementDescriptor kChecksum = {kXmlText, 0, 512, 0, false, "Checksum"};

}  // namespace

CFileDownloadRequestData::CFileDownloadRequestData(const std::string& text, bool keepText)
    : CZMLDataCpp(kClass) {
  // The received text is parsed through the base class, which calls ReadBody for the body.
  FromReceivedText(text, keepText);
}

bool CFileDownloadRequestData::IsClass(const std::string& className) {
  return className == kClass;
}

void CFileDownloadRequestData::WriteBody(CXmlNode node) const {
  // Action is written even when actionType was never set.
  node.NewChild("Action").SetAttribute("type", GetEnumName(kFileDownloadActionTypes, actionType));
  if (!content.empty()) {
    CXmlNode element = WriteTextElement(node, kContent, content);
    element.SetAttribute("version", contentVersion);
    element.SetAttribute("format", contentFormat);
  }
  if (!owner.empty()) WriteTextElement(node, kOwner, owner);
  if (!location.empty()) {
    CXmlNode element = WriteTextElement(node, kLocation, location);
    element.SetAttribute("type", GetEnumName(kFileDownloadLocationTypes, locationType));
  }
  // Unlike the text elements, the numeric elements are written whatever their value.
  WriteNumberElement(node, kActivationTime, activationTime);
  WriteNumberElement(node, kSize, size);
  if (!checksum.empty()) {
    CXmlNode element = WriteTextElement(node, kChecksum, checksum);
    element.SetAttribute("type", GetEnumName(kFileDownloadChecksumTypes, checksumType));
  }
}

void CFileDownloadRequestData::ReadBody(CXmlNode node) {
  // Without an Action element, actionType keeps its previous value.
  if (CXmlNode action = node.FindChild("Action"))
    actionType = GetEnumIndex(kFileDownloadActionTypes, action.GetAttribute("type"));
  CXmlNode contentElement = ReadTextElement(node, kContent, content);
  ReadTextElement(node, kOwner, owner);
  CXmlNode locationElement = ReadTextElement(node, kLocation, location);
  ReadNumberElement(node, kActivationTime, activationTime);
  ReadNumberElement(node, kSize, size);
  CXmlNode checksumElement = ReadTextElement(node, kChecksum, checksum);
  // Attributes are read only after all elements, and only from those found.
  if (contentElement) {
    contentVersion = contentElement.GetAttribute("version");
    contentFormat = contentElement.GetAttribute("format");
  }
  if (locationElement)
    locationType = GetEnumIndex(kFileDownloadLocationTypes, locationElement.GetAttribute("type"));
  if (checksumElement)
    checksumType = GetEnumIndex(kFileDownloadChecksumTypes, checksumElement.GetAttribute("type"));
}

}  // namespace vlCommonClasses
