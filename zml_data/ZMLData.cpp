/*
 * Gives the default envelope accessors for the classes over a procedural ZMLObject, each
 * forwarding to the matching zml_core call on m_pZmlObject. Time and data log an error and return
 * "" when there is no object, and the class name does the same when ZMLgetHeader returns null. The
 * id and SeqNo getters start their output at 0, so a failed get call yields 0.
 */
#include "zml_data/ZMLData.h"

#include "loggfunc/loggfunc.h"

namespace vlCommonClasses {

bool CZMLData::SetId(uint32_t id) { return ZMLsetId(m_pZmlObject, id) != 0; }

uint32_t CZMLData::GetId() const {
  uint32_t id = 0;
  ZMLgetId(m_pZmlObject, &id);
  return id;
}

bool CZMLData::SetTime(const std::string& time) {
  if (!m_pZmlObject) {
    QVN_LOG(kLogError, 0, "Error setting ZML time. No object!");
    return false;
  }
  return ZMLsetTime(m_pZmlObject, time.c_str()) != 0;
}

std::string CZMLData::GetTime() const {
  if (!m_pZmlObject) {
    QVN_LOG(kLogError, 0, "Error reading ZML time. No object!");
    return "";
  }
  // Room for the 17 time characters plus the terminator. A failed read returns "".
  char time[18];
  return ZMLgetTime(m_pZmlObject, time, sizeof time) ? time : "";
}

std::string CZMLData::GetClassName() const {
  const ZMLHeader* header = ZMLgetHeader(m_pZmlObject);
  if (!header) {
    QVN_LOG(kLogError, 0, "Error reading ZML class name. No object!");
    return "";
  }
  return header->className;
}

std::string CZMLData::GetData() const {
  if (!m_pZmlObject) {
    QVN_LOG(kLogError, 0, "Error reading ZML data. No object!");
    return "";
  }
  // A kept text is returned exactly as received. Without one, the payload is rebuilt from its
  // current members.
  return m_pZmlObject->keptText ? m_pZmlObject->keptText : ToString();
}

void CZMLData::SetSeqNo(uint32_t seqNo) { ZMLsetSeqNo(m_pZmlObject, seqNo); }

uint32_t CZMLData::GetSeqNo() const {
  uint32_t seqNo = 0;
  ZMLgetSeqNo(m_pZmlObject, &seqNo);
  return seqNo;
}

}  // namespace vlCommonClasses
