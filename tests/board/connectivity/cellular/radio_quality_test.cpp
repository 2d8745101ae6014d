// Radio-quality scoring: the scores of the three technologies as one table,
// and the parsing rules of the module's answers.
#include <gtest/gtest.h>

#include <pthread.h>

#include "cellular/radio_quality.h"

using namespace cellular;

namespace {

void no_pause() {}

const char* kGstatusLte =
    "!GSTATUS: \r\n"
    "Current Time:  4061            Temperature: 38\r\n"
    "Reset Counter: 1               Mode:        ONLINE         \r\n"
    "System mode:   LTE             PS state:    Attached     \r\n"
    "LTE band:      B20             LTE bw:      10 MHz  \r\n"
    "LTE Rx chan:   6300            LTE Tx chan: 24300\r\n"
    "EMM state:     Registered      Normal Service \r\n"
    "PCC RxM RSSI:  -65             RSRP (dBm):  -95\r\n"
    "Tx Power:      0               TAC:         1234 (4660)\r\n"
    "RSRQ (dB):     -10             Cell ID:     01A2B3C4 (27403204)\r\n"
    "\r\nOK\r\n";

// Header words after the colon: EARFCN MCC MNC TAC CID Bd D U SNR PCI RSRQ RSRP RSSI.
std::string lteinfo(const std::string& snr, const std::string& rssi = "-65.3") {
  return "!LTEINFO: \r\n"
         "Serving:   EARFCN MCC MNC   TAC      CID Bd D U SNR PCI  RSRQ   RSRP   RSSI RXLV\r\n"
         "           6300   234  10  4660 01A2B3C4 20 5 5 " + snr + " 123 -10.5 -95.2 " + rssi + " --\r\n"
         "\r\nIntraFreq: PCI  RSRQ  RSRP  RSSI RXLV\r\n"
         "           123 -10.5 -95.2 -65.3   --\r\n\r\nOK\r\n";
}

std::string cesq(int a, int b, int c, int d, int e, int f) {
  return "AT+CESQ\r\n+CESQ: " + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "," +
         std::to_string(d) + "," + std::to_string(e) + "," + std::to_string(f) + "\r\n\r\nOK\r\n";
}

std::string gstatus_mode(const char* mode) { return std::string("System mode:   ") + mode + "  PS state: Attached\r\n"; }

}  // namespace

TEST(CellularQuality, ScoresOfEachTechnology) {
  const int U = kCesqUnknown;
  struct Case {
    const char* what;
    std::string gstatus;
    int rxlev, ber, rscp, ecno, rsrq, rsrp;
    std::string lte;
    double score;
  } cases[] = {
      {"LTE rsrq 20 rsrp 50 snr 10", gstatus_mode("LTE"), U, U, U, U, 20, 50, lteinfo("10"), 55},
      {"LTE rsrp 60 alone", gstatus_mode("LTE"), U, U, U, U, U, 60, "", 100},
      {"LTE rsrq 10 alone", gstatus_mode("LTE"), U, U, U, U, 10, U, "", 32},
      {"LTE rsrq 34 snr -5: 0.3/0.8 below 0.375", gstatus_mode("LTE"), U, U, U, U, 34, U, lteinfo("-5"), 37},
      {"WCDMA rscp 60 ecno 30", gstatus_mode("WCDMA"), U, U, 60, 30, U, U, "", 77},
      {"WCDMA ecno 30 alone", gstatus_mode("WCDMA"), U, U, U, 30, U, U, "", 61},
      {"WCDMA rscp 60 alone", gstatus_mode("WCDMA"), U, U, 60, U, U, U, "", 100},
      {"GSM rxlev 40 ber unknown", gstatus_mode("GSM"), 40, U, U, U, U, U, "", 89},
      {"GSM rxlev 40 ber 0", gstatus_mode("GSM"), 40, 0, U, U, U, U, "", 89},
      {"GSM rxlev 40 ber 7", gstatus_mode("GSM"), 40, 7, U, U, U, U, "", 69},
      {"GSM ber 0 alone", gstatus_mode("GSM"), U, 0, U, U, U, U, "", 20},
      {"GSM rxlev 80 ber 3", gstatus_mode("GSM"), 80, 3, U, U, U, U, "", 91},
      {"unknown technology, WCDMA values", "System mode:   NO SRV\r\n", U, U, 60, 30, U, U, "", 77},
      {"unknown technology, LTE values", "", U, U, 60, 30, 20, 50, "", score_lte(20, 50, std::nullopt)},
      {"nothing known", gstatus_mode("GSM"), U, U, U, U, U, U, "", 0},
      {"LTE, SNR two dashes: RSRQ and RSRP only", gstatus_mode("LTE"), U, U, U, U, 20, 50, lteinfo("--"),
       score_lte(20, 50, std::nullopt)},
  };
  for (const auto& c : cases) {
    const RadioQuality q = compute_quality(c.gstatus, cesq(c.rxlev, c.ber, c.rscp, c.ecno, c.rsrq, c.rsrp), c.lte);
    EXPECT_EQ(q.score, c.score) << c.what;
  }
  // The unknown technology with LTE values is scored as LTE, not as WCDMA.
  EXPECT_EQ(score_lte(20, 50, std::nullopt), 67);
}

TEST(CellularQuality, LteRecordFromTheThreeAnswers) {
  const RadioQuality q = compute_quality(kGstatusLte, cesq(99, 99, 255, 255, 20, 50), lteinfo("10"));
  EXPECT_EQ(q.rat, Rat::LTE);
  EXPECT_EQ(q.band.value_or(""), "B20");
  EXPECT_EQ(q.cell_id_hex.value_or(""), "01A2B3C4");
  EXPECT_EQ(q.cell_id.value_or(0), 27403204u);
  EXPECT_EQ(q.tac.value_or(0), 4660u);
  EXPECT_EQ(q.rsrp_dbm.value_or(0), -90);
  EXPECT_EQ(q.rsrq_db.value_or(0), -9.5);
  EXPECT_EQ(q.sinr_db.value_or(0), 10);  // word 9 of the value line
  EXPECT_EQ(q.rssi_dbm.value_or(0), -65.3);  // word 13
  EXPECT_EQ(q.earfcn.value_or(0), 6300);
  // The number after the first number of the value line: on this layout the MCC column.
  EXPECT_EQ(q.pci.value_or(0), 234);
  EXPECT_EQ(q.score, 55);

  // An empty LTEINFO: no SINR, EARFCN, PCI or RSSI; the score from RSRQ and RSRP.
  const RadioQuality e = compute_quality(kGstatusLte, cesq(99, 99, 255, 255, 20, 50), "");
  EXPECT_FALSE(e.sinr_db || e.earfcn || e.pci || e.rssi_dbm);
  EXPECT_EQ(e.score, score_lte(20, 50, std::nullopt));
}

TEST(CellularQuality, WithoutCesqOnlyTheStatusFieldsAreFilled) {
  for (const char* c : {"", "AT+CESQ\r\nERROR\r\n", "+CESQ: 1,2,3\r\n"}) {
    const RadioQuality q = compute_quality(kGstatusLte, c, lteinfo("10"));
    EXPECT_EQ(q.score, 0);
    EXPECT_EQ(q.rat, Rat::LTE);
    EXPECT_EQ(q.band.value_or(""), "B20");
    EXPECT_EQ(q.cell_id.value_or(0), 27403204u);
    EXPECT_FALSE(q.rssi_dbm || q.rsrp_dbm || q.rsrq_db || q.sinr_db || q.earfcn || q.pci);
  }
}

TEST(CellularQuality, GstatusParsing) {
  struct {
    std::string text;
    Rat rat;
    std::optional<std::string> band;
  } cases[] = {
      {"System mode:   LTE\nLTE band:  B3\n", Rat::LTE, "B3"},
      {"System mode:   WCDMA\nWCDMA band:  8\n", Rat::WCDMA, "B8"},
      {"System mode:   WCDMA\nwcdma BAND: B1\n", Rat::WCDMA, "B1"},
      {"System mode:   GSM\nGSM band:   900\n", Rat::GSM, "GSM900"},
      {"System mode: LTE\n", Rat::UNKNOWN, std::nullopt},  // one blank is not the module's layout
      {"", Rat::UNKNOWN, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_rat_from_gstatus(c.text), c.rat) << c.text;
    EXPECT_EQ(parse_band_from_gstatus(c.text), c.band) << c.text;
  }
  // Outputs whose pattern does not match stay as they were.
  std::optional<std::string> hex = "keep";
  std::optional<uint32_t> id = 7, tac = 9;
  parse_cell_ids_from_gstatus("TAC: (12)", hex, id, tac);
  EXPECT_EQ(hex.value(), "keep");
  EXPECT_EQ(id.value(), 7u);
  EXPECT_EQ(tac.value(), 12u);
}

TEST(CellularQuality, NumbersBeyond32BitsStopTheConversion) {
  set_quality_pause(no_pause);
  testing::internal::CaptureStderr();
  const Cesq c = parse_cesq("+CESQ: 99,99,4294967296,3,4,5");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.matched);
  EXPECT_EQ(c.rxlev, 99);
  EXPECT_EQ(c.ber, 99);
  EXPECT_EQ(c.rscp, -1);
  EXPECT_EQ(c.rsrp, -1);
  EXPECT_NE(err.find("parse_cesq.38 throw excption"), std::string::npos);

  const std::string big = "99999999999";
  const std::string head = "Serving: EARFCN MCC MNC TAC CID Bd D U SNR PCI RSRQ RSRP RSSI\n ";
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_earfcn_from_lteinfo(head + big + " 1 2\n"), 0);
  EXPECT_EQ(parse_pci_from_lteinfo(head + "5 " + big + " 2\n"), 0);
  EXPECT_EQ(parse_earfcn_from_lteinfo(head + "5 " + big + " 2\n"), 5);
  EXPECT_EQ(parse_uarfcn_from_text("uarfcn=" + big), 0);
  EXPECT_EQ(parse_arfcn_from_text("ARFCN: " + big), 0);
  const std::string err2 = testing::internal::GetCapturedStderr();
  for (const char* where : {"parse_earfcn_from_lteinfo.276", "parse_pci_from_lteinfo.300", "parse_uarfcn_from_text.320",
                            "parse_arfcn_from_text.338"})
    EXPECT_NE(err2.find(where), std::string::npos) << where;
  set_quality_pause(nullptr);
}

TEST(CellularQuality, LteinfoColumns) {
  const std::string t = lteinfo("12.5");
  EXPECT_EQ(parse_lteinfo(t, "SNR"), 12.5);
  EXPECT_EQ(parse_lteinfo(t, "RSSI"), -65.3);
  EXPECT_EQ(parse_lteinfo(t, "RSRQ"), -10.5);
  EXPECT_EQ(parse_lteinfo(t, "NOPE"), std::nullopt);
  // A header line without a colon ends the search.
  EXPECT_EQ(parse_lteinfo("EARFCN SNR\n1 2\nX: SNR\n5\n", "SNR"), std::nullopt);
  // A line naming the column only inside another word is passed over; blank lines are skipped.
  EXPECT_EQ(parse_lteinfo("a: SNRX\n\r\n  \nb: A SNR\n \t\r\n 7 8.25x\n", "SNR"), 8.25);
  // Fewer words than the column, no value line.
  EXPECT_EQ(parse_lteinfo("h: A B SNR\n1 2\n", "SNR"), std::nullopt);
  EXPECT_EQ(parse_lteinfo("h: SNR\n", "SNR"), std::nullopt);
  EXPECT_EQ(parse_rssi_lteinfo(t), -65.3);
  EXPECT_EQ(parse_sinr_lteinfo2("SINR (dB): -3.5\n"), -3.5);
  EXPECT_EQ(parse_sinr_lteinfo2("SNR PCI RSRQ RSRP RSSI\n 4.5 7 1 2 3\n"), 4.5);
  EXPECT_EQ(parse_sinr_lteinfo2("SNR 9 PCI"), 9);
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_sinr_lteinfo("snr pci rsrq rsrp rssi\n\n  6 1 2 3\n"), 6);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("snr[6.00]"), std::string::npos);
}

TEST(CellularQuality, BandLookups) {
  EXPECT_EQ(lte_band_from_earfcn(6300), 20);
  EXPECT_EQ(lte_band_from_earfcn(1949), 3);
  EXPECT_EQ(lte_band_from_earfcn(1950), std::nullopt);
  EXPECT_EQ(wcdma_band_from_uarfcn(10562), 1);
  EXPECT_EQ(wcdma_band_from_uarfcn(4458), 5);
  EXPECT_EQ(gsm_band_from_arfcn(1000, true), 8);
  EXPECT_EQ(gsm_band_from_arfcn(600, false), 3);
  EXPECT_EQ(gsm_band_from_arfcn(0, false), std::nullopt);
}

TEST(CellularQuality, WholeAnswersOfTheBufferSizeOnAThread) {
  // std::regex recurses per character: answers as long as the AT buffer keeps
  // (8191 bytes) are scored on a thread with the stack the modem's state
  // machine has.
  const std::string filler(8191 - 60, ' ');
  const std::string gstatus = "System mode:   LTE" + filler + "LTE band: B3 Cell ID: 0A (10)";
  const std::string c = "+CESQ: 99,99,255,255,20,50\r\n" + std::string(8191 - 28, 'x');
  const std::string info = "h: SNR PCI RSRQ RSRP RSSI\n" + std::string(8191 - 40, '7') + " 1 2 3\n";
  struct Job {
    const std::string &g, &c, &i;
    RadioQuality q;
  } job{gstatus, c, info, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kQualityStackBytes);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* j = static_cast<Job*>(p);
                  j->q = compute_quality(j->g, j->c, j->i);
                  return nullptr;
                },
                &job),
            0);
  pthread_attr_destroy(&attr);
  pthread_join(t, nullptr);
  const RadioQuality& q = job.q;
  EXPECT_EQ(q.rat, Rat::LTE);
  EXPECT_EQ(q.band.value_or(""), "B3");
  EXPECT_EQ(q.cell_id.value_or(0), 10u);
  ASSERT_TRUE(q.sinr_db.has_value()) << "the long first word of the value line";
  EXPECT_EQ(q.score, score_lte(20, 50, q.sinr_db));
}
