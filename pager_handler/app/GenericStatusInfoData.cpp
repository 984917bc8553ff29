/*
 * Converts the generic status payload between its three fields and the XML body of the class named
 * below: WriteBody and ReadBody walk the same element descriptors, and the text constructor parses
 * a received payload through FromReceivedText.
 */
#include "pager_handler/app/GenericStatusInfoData.h"

namespace vlCommonClasses {
namespace {

constexpr const char kClass[] = "appSpec+Generic_StatusInfo";

const ElementDescriptor kInfoType = {kXmlUnsigned, 0, 1, 0, true, "infoType"};
const ElementDescriptor kInfoText = {kXmlText, 0, 50, 0, true, "infoText"};
const ElementDescriptor kInfoData = {kXmlText, 0, 50, 0, false, "infoData"};

}  // namespace

CGenericStatusInfoData::CGenericStatusInfoData() : CZMLDataCpp(kClass) {}

CGenericStatusInfoData::CGenericStatusInfoData(const std::string& text, bool keepText)
    : CZMLDataCpp(kClass) {
  FromReceivedText(text, keepText);
}

void CGenericStatusInfoData::WriteBody(CXmlNode node) const {
  WriteNumberElement(node, kInfoType, infoType);
  WriteTextElement(node, kInfoText, infoText);
  // An empty infoData writes no element at all, which is how the header's "not written" empty
  // value comes about.
  if (!infoData.empty()) WriteTextElement(node, kInfoData, infoData);
}

void CGenericStatusInfoData::ReadBody(CXmlNode node) {
  ReadNumberElement(node, kInfoType, infoType);
  ReadTextElement(node, kInfoText, infoText);
  ReadTextElement(node, kInfoData, infoData);
}

}  // namespace vlCommonClasses
