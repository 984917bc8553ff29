#pragma once
// The "Login" payload: the device handlers log devices in to and out of the
// management service with it, and the service asks them with a "Refresh" to
// announce their devices again. It keeps its own members and is read and
// written through the procedural content descriptors.
#include <cstdint>
#include <string>

#include "zml_data/ZMLData.h"

namespace vlCommonClasses {

// Name tables ended by a null entry; the table's length means none.
extern const char* const kLoginIpAddressSources[];  // "DECTMaster"
extern const char* const kLoginSharedNames[];       // "Device", "LimitedDevice", "User"

enum : int32_t {
  kLoginSourceDectMaster = 0,
  kLoginSourceNone = 1,
  kLoginSharedDevice = 0,
  kLoginSharedLimitedDevice = 1,
  kLoginSharedUser = 2,
  kLoginSharedNone = 3,
};

class CLoginData : public CZMLData {
 public:
  CLoginData();
  // Throws std::runtime_error("convertFromZML()") when the text is not a valid Login.
  CLoginData(const std::string& text, bool keepText);
  CLoginData(const CLoginData&) = default;
  CLoginData& operator=(const CLoginData&) = default;

  // True exactly for "Login".
  static bool IsClass(const std::string& className);

  // The text is always kept, whatever the flag says.
  bool convertFromZML(const std::string& text, bool keepText) override;
  // The unformatted payload, without a "time"; "" when a member breaks its limits.
  std::string ToString() const override;
  bool ReadBodyNode(xmlNodePtr root) override;
  bool WriteBodyNode(xmlNodePtr root) const override;

  // Stores the id; 0 is stored too but returns false.
  bool SetId(uint32_t id) override;
  uint32_t GetId() const override { return m_id; }
  // Its members are its own, not a ZML object's.
  std::string GetClassName() const override { return "Login"; }
  // A Login carries no time.
  std::string GetTime() const override { return ""; }
  std::string GetData() const override { return m_keptText; }
  void SetSeqNo(uint32_t seqNo) override { m_seqNo = seqNo; }
  uint32_t GetSeqNo() const override { return m_seqNo; }

  // Stored unchecked; the limits apply when the Login is written.
  void SetAction(const std::string& text) { action = text; }
  void SetAppName(const std::string& text) { appName = text; }
  void SetAppVersion(const std::string& text) { appVersion = text; }
  void SetBrandId(const std::string& text) { brandId = text; }
  void SetDeviceSpecID(const std::string& text) { deviceSpecId = text; }
  void SetParamVersion(const std::string& text) { paramVersion = text; }
  void SetUserID(const std::string& text) { userId = text; }

  const std::string& GetAction() const { return action; }
  bool IsReadOnly() const { return readOnly; }
  int32_t GetShared() const { return shared; }
  bool IsDeviceManagementDisabled() const { return deviceManagementDisabled; }

  // Body members. Texts are Latin-1 except the info, which stays UTF-8; the
  // "AppName" attributes are kept as received.
  std::string appName;
  std::string appVersion;
  std::string bootVersion;
  std::string paramVersion;
  std::string userId;
  bool readOnly = false;
  std::string password;
  std::string action;
  std::string deviceSpecId;
  std::string info;
  std::string family;
  std::string deviceType;
  std::string brandId;
  std::string deviceSpecType;
  uint32_t reloginTimeout = 0;  // 0 = none, else 1 to 7200
  std::string previousIpAddress;
  std::string serialNumber;
  std::string ipAddress;
  int32_t ipAddressSource = kLoginSourceNone;
  std::string messagingId;
  int32_t shared = kLoginSharedNone;
  std::string definitionFileId;
  std::string fileItemsId;
  bool deviceManagementDisabled = false;
  uint32_t state = 0;  // 0 = none

 private:
  void ResetBody();

  uint32_t m_id = 0;
  uint32_t m_seqNo = 0;
  std::string m_keptText;
};

}  // namespace vlCommonClasses
