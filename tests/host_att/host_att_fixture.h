#pragma once
// A host-attendant link over real UDP on 127.0.0.1: a socket thread on a
// system-chosen port, and a plain socket standing in for the attendant, whose
// port the port definition file names as "HostAtt".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ccSocket/SocketCommunication.h"
#include "common/PortsDef.h"
#include "nxHostAtt/HAComm.h"
#include "tests/socket_comm/socket_test_support.h"
#include "tests/support/log_capture.h"
#include "sim/temp_dir.h"

namespace host_att_test {

using socket_test::Journal;
using socket_test::Peer;
using vlCommonClasses::CSocketCommunication;

class HostAttTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kPid = 4321;

  void SetUp() override {
    qvn::test::LogCapture::Install("hatest", kLogMaskGeneral);
    ASSERT_TRUE(comm.InitSockets());
    ASSERT_NE(comm.OpenSocket(0), 0u);
    ownPort = comm.GetPort(0);
    comm.SetThreaded(true);
    WritePortsDef(attendant.Port());
  }
  void TearDown() override {
    // The socket thread ends before the link goes, as in the application.
    comm.Shutdown();
    link.reset();
    SetPortsDefFile("ip_ports_def.xml");
    qvn::test::LogCapture::Uninstall();
  }

  void WritePortsDef(uint16_t hostAttPort) {
    const std::string path = env / "ip_ports_def.xml";
    qvn::sim::WriteFile(path, "<?xml version=\"1.0\"?>\n<Ports>\n"
                               "  <Entry AppId=\"HostAtt\"><AppName>HostAtt</AppName><PortNo>" +
                                   std::to_string(hostAttPort) + "</PortNo></Entry>\n</Ports>\n");
    SetPortsDefFile(path.c_str());
  }

  // Registers the link with the socket thread and starts both; the link then
  // registers with the attendant.
  void Start(std::unique_ptr<CHAComm> made, uint16_t linkOwnPort) {
    link = std::move(made);
    comm.AddHandler(link.get());
    ASSERT_TRUE(comm.Start());
    ASSERT_TRUE(link->Start(linkOwnPort, kPid));
  }
  void StartAndExpectRegistration(std::unique_ptr<CHAComm> made) {
    Start(std::move(made), ownPort);
    EXPECT_EQ(attendant.Receive(), "<HA> 4 4321 " + std::to_string(ownPort));
  }

  void Send(const std::string& text) { attendant.SendTo(text, ownPort); }
  // The register request is always answered, so its answer arriving next
  // shows that nothing was sent for the texts before it.
  void ExpectNothingAnsweredBefore() {
    Send("<HA> 18");
    EXPECT_EQ(attendant.Receive(), "<HA> 18 4321 1");
  }

  qvn::sim::TempDir env;
  CSocketCommunication comm;
  Peer attendant;
  uint16_t ownPort = 0;
  std::unique_ptr<CHAComm> link;
};

}  // namespace host_att_test
