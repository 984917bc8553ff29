/*
 * Reads and writes the body of a "fileDownloadResponse" message. WriteBody writes actionType as
 * the type name of an Action element and adds percentage only when it is non-empty. ReadBody reads
 * both back from the Action child.
 */
#include "handset_handler/app/FileDownloadResponseData.h"

namespace vlCommonClasses {

// Null-terminated; a name's position is the actionType value it stands for.
const char* const kFileDownloadResponseTypes[] = {
    "accept",  "reject", "begin", "in progress", "success",
    "failure", "abort",  "busy",  "stopped",     nullptr};

namespace {

constexpr const char kClass[] = "fileDownloadResponse";

}  // namespace

CFileDownloadResponseData::CFileDownloadResponseData() : CZMLDataCpp(kClass) {}

CFileDownloadResponseData::CFileDownloadResponseData(const std::string& text, bool keepText)
    : CZMLDataCpp(kClass) {
  FromReceivedText(text, keepText);
}

void CFileDownloadResponseData::WriteBody(CXmlNode node) const {
  CXmlNode action = node.NewChild("Action");
  action.SetAttribute("type", GetEnumName(kFileDownloadResponseTypes, actionType));
  if (!percentage.empty()) action.SetAttribute("percentage", percentage);
}

void CFileDownloadResponseData::ReadBody(CXmlNode node) {
  // Without an Action child, both fields keep their previous values.
  if (CXmlNode action = node.FindChild("Action")) {
    actionType = GetEnumIndex(kFileDownloadResponseTypes, action.GetAttribute("type"));
    percentage = action.GetAttribute("percentage");
  }
}

}  // namespace vlCommonClasses
