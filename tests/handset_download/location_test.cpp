#include "handset_handler/app/DownloadLocation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sim/temp_dir.h"

namespace {

using handset::LocationResult;
using handset::ResolveDownloadLocation;
using qvn::sim::TempDir;
using qvn::sim::WriteFile;

// A file of the given size without writing its bytes.
void SizedFile(const std::string& path, off_t size) {
  // WriteFile creates the empty file first, because truncate only resizes a file that exists;
  // growing it this way makes the new bytes read as zeros without writing them.
  WriteFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// An "sw" folder with files, folders, links and a FIFO inside, and files
// beside it that no "local://" location may reach.
class DownloadLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((m_dir / "appdata").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(Sw().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((Sw() + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((m_dir / "outside").c_str(), 0755), 0);
    WriteFile(Sw() + "/fw.hex", ":00000001FF\r\n");
    WriteFile(Sw() + "/sub/fw2.hex", ":00000001FF\r\n");
    WriteFile(m_dir / "outside/secret.hex", ":00000001FF\r\n");
    WriteFile(m_dir / "appdata/beside.hex", ":00000001FF\r\n");
    // One file exactly at the limit and one a byte over show that the limit is inclusive: max.hex
    // resolves to kOk and big.hex gives kTooLarge.
    SizedFile(Sw() + "/max.hex", handset::kMaxDownloadFileBytes);
    SizedFile(Sw() + "/big.hex", handset::kMaxDownloadFileBytes + 1);
    ASSERT_EQ(::mkfifo((Sw() + "/fifo.hex").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((m_dir / "outside/fifo").c_str(), 0600), 0);
    // Relative link targets count from the link's own folder: link-in reaches sw/fw.hex, while
    // link-up's "../beside.hex" reaches appdata/beside.hex, one level above sw.
    ASSERT_EQ(::symlink("fw.hex", (Sw() + "/link-in.hex").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "outside/secret.hex").c_str(), (Sw() + "/link-out.hex").c_str()),
              0);
    ASSERT_EQ(::symlink("../beside.hex", (Sw() + "/link-up.hex").c_str()), 0);
    // A link to a folder, so a location that only names a file below it still leaves sw once the
    // link is followed.
    ASSERT_EQ(::symlink((m_dir / "outside").c_str(), (Sw() + "/dir-out").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", (Sw() + "/zero.hex").c_str()), 0);
  }

  std::string Sw() const { return m_dir / "appdata/sw"; }

  LocationResult Resolve(const std::string& location, std::string& path) const {
    return ResolveDownloadLocation(location, Sw(), path);
  }

  TempDir m_dir;
};

TEST_F(DownloadLocationTest, LocationsAndWhatTheyResolveTo) {
  struct Case {
    std::string location;
    LocationResult result;
    std::string path;  // on kOk
  };
  const std::string sw = Sw();
  const std::string outside = m_dir / "outside";
  const Case cases[] = {
      // "local://": below the sw folder only.
      {"local://fw.hex", LocationResult::kOk, sw + "/fw.hex"},
      {"local://sub/fw2.hex", LocationResult::kOk, sw + "/sub/fw2.hex"},
      {"local://sub\\fw2.hex", LocationResult::kOk, sw + "/sub/fw2.hex"},
      {"local://./sub//fw2.hex", LocationResult::kOk, sw + "/sub/fw2.hex"},
      {"local://link-in.hex", LocationResult::kOk, sw + "/fw.hex"},
      {"local://max.hex", LocationResult::kOk, sw + "/max.hex"},
      {"local://../beside.hex", LocationResult::kOutsideSw, ""},
      {"local://sub/../fw.hex", LocationResult::kOutsideSw, ""},
      {"local://sub\\..\\..\\beside.hex", LocationResult::kOutsideSw, ""},
      {"local://..", LocationResult::kOutsideSw, ""},
      {"local://" + outside + "/secret.hex", LocationResult::kOutsideSw, ""},
      {"local://\\etc\\passwd", LocationResult::kOutsideSw, ""},
      {"local://link-out.hex", LocationResult::kOutsideSw, ""},
      {"local://link-up.hex", LocationResult::kOutsideSw, ""},
      {"local://dir-out/secret.hex", LocationResult::kOutsideSw, ""},
      {"local://missing.hex", LocationResult::kMissing, ""},
      {"local://sub", LocationResult::kNotRegular, ""},
      {"local://fifo.hex", LocationResult::kNotRegular, ""},
      {"local://zero.hex", LocationResult::kOutsideSw, ""},
      {"local://big.hex", LocationResult::kTooLarge, ""},
      {"local://", LocationResult::kNoPath, ""},
      // "file://": any regular file up to the limit.
      {"file://" + outside + "/secret.hex", LocationResult::kOk, outside + "/secret.hex"},
      {"file://" + sw + "/link-out.hex", LocationResult::kOk, outside + "/secret.hex"},
      {"file://" + sw + "/max.hex", LocationResult::kOk, sw + "/max.hex"},
      {"file://" + sw + "/big.hex", LocationResult::kTooLarge, ""},
      {"file://" + outside + "/fifo", LocationResult::kNotRegular, ""},
      {"file:///dev/zero", LocationResult::kNotRegular, ""},
      {"file://" + sw + "/zero.hex", LocationResult::kNotRegular, ""},
      {"file://" + outside, LocationResult::kNotRegular, ""},
      {"file://" + outside + "/missing.hex", LocationResult::kMissing, ""},
      {"file://", LocationResult::kNoPath, ""},
      // Anything else.
      {"ftp://host/fw.hex", LocationResult::kUnsupported, ""},
      {"FILE://" + sw + "/fw.hex", LocationResult::kUnsupported, ""},
      {"Local://fw.hex", LocationResult::kUnsupported, ""},
      {sw + "/fw.hex", LocationResult::kUnsupported, ""},
      {"", LocationResult::kUnsupported, ""},
      {std::string("local://fw.hex\0/../../beside.hex", 32), LocationResult::kUnsupported, ""},
  };
  for (const Case& c : cases) {
    // The preset value lets the path check show that each failing result clears the output rather
    // than leaving it untouched.
    std::string path = "stale";
    // On a mismatch the location is resolved a second time, only to print the text of the actual
    // result.
    EXPECT_EQ(Resolve(c.location, path), c.result)
        << c.location << ": " << handset::LocationResultText(Resolve(c.location, path));
    EXPECT_EQ(path, c.path) << c.location;
  }
}

// The root is given through a link: the returned path is the real sw path, and link-out is still
// judged against that real folder, so it stays kOutsideSw.
TEST_F(DownloadLocationTest, SwFolderReachedThroughALinkStillContainsItsFiles) {
  // The application-data folder may itself be moved behind a link.
  ASSERT_EQ(::symlink(Sw().c_str(), (m_dir / "sw-link").c_str()), 0);
  std::string path;
  EXPECT_EQ(ResolveDownloadLocation("local://fw.hex", m_dir / "sw-link", path),
            LocationResult::kOk);
  EXPECT_EQ(path, Sw() + "/fw.hex");
  EXPECT_EQ(ResolveDownloadLocation("local://link-out.hex", m_dir / "sw-link", path),
            LocationResult::kOutsideSw);
}

TEST_F(DownloadLocationTest, MissingSwFolderRefusesEveryLocalLocation) {
  std::string path;
  EXPECT_EQ(ResolveDownloadLocation("local://fw.hex", m_dir / "nowhere/sw", path),
            LocationResult::kMissing);
  EXPECT_EQ(path, "");
  // A folder whose name merely begins like the sw folder is not inside it.
  ASSERT_EQ(::mkdir((Sw() + "2").c_str(), 0755), 0);
  WriteFile(Sw() + "2/fw.hex", ":00000001FF\r\n");
  ASSERT_EQ(::symlink((Sw() + "2/fw.hex").c_str(), (Sw() + "/sibling.hex").c_str()), 0);
  EXPECT_EQ(ResolveDownloadLocation("local://sibling.hex", Sw(), path),
            LocationResult::kOutsideSw);
}

}  // namespace
