/* SPDX-License-Identifier: MIT */
/*
 * A tiny application built against an installed libvelmo-core: the table of
 * outcomes, the checks of a name and a value, a text record made, shown and
 * turned into the bytes of its record file and back. Given a DIR, it writes
 * the record file CORE.txt there durably and reads it back. Given a DEVICE
 * too (the path `velmo peer` prints), it takes the port's lock and receives
 * the records the device sends, and fails unless CORE comes with the same
 * bytes and a good check byte. Exits 0 when every step gives what
 * velmo-core.h promises.
 *
 *     consumer_core [DIR [DEVICE]]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velmo-core.h>

static const char kName[] = "CORE";
static const char kText[] = "Hello from the core";

static int check(int ok, const char* what) {
    if (!ok) fprintf(stderr, "consumer_core: %s\n", what);
    return ok ? 0 : 1;
}

/* Whether `record` is CORE with the text above. */
static int is_core(const velmodata* record) {
    return record->format == VELMO_FMT_TXT && record->name != NULL &&
           strcmp(record->name, kName) == 0 && record->length == strlen(kText) &&
           memcmp(record->data, kText, strlen(kText)) == 0;
}

/* The table of outcomes and the checks that refuse before a byte goes out. */
static int outcomes_and_checks(void) {
    int failures = 0;
    velmocore_problem problem;
    double value = 0.0;
    char shown[32];
    failures += check(velmocore_exit_code(VELMOCORE_BUSY) == 6, "busy is not exit 6");
    failures += check(velmocore_exit_code(VELMOCORE_INTERRUPTED) == 130,
                      "interrupted is not exit 130");
    failures += check(strcmp(velmocore_class_name(VELMOCORE_NO_ANSWER), "no-answer") == 0,
                      "the class of a silent device is not no-answer");
    failures += check(velmocore_check_name(kName, &problem) == 0, "CORE is refused as a name");
    failures += check(velmocore_check_name("NINEBYTES", &problem) == 1 &&
                          problem.failure_class == VELMOCORE_REFUSED && problem.exit_code == 2 &&
                          problem.message[0] != '\0',
                      "a name of nine bytes is not refused with exit 2 and a message");
    failures += check(velmocore_check_value(2560.0, NULL) == 1, "2560 is taken as a single value");
    failures += check(velmocore_parse_value("2559", &value, NULL) == 0 && value == 2559.0,
                      "2559 does not parse as a single value");
    failures += check(velmocore_shown_name("A\x1b", shown, sizeof shown) == strlen(shown) &&
                          strcmp(shown, "'A\\x1b'") == 0,
                      "an escape byte in a name is shown as it is");
    return failures;
}

/* Makes CORE and parses the bytes of its record file back into a record. */
static int record_and_file_bytes(velmodata* core) {
    int failures = 0;
    velmodata parsed;
    uint8_t bytes[128];
    size_t size;
    char file_name[32];
    failures += check(velmocore_make_text(core, kName, (const uint8_t*)kText, strlen(kText),
                                          NULL) == 0 &&
                          is_core(core),
                      "the text record CORE could not be made");
    /* The header block its record file starts with. */
    if (core->hlength == 0) velmo_hdr_generate(core);
    failures += check(velmocore_file_name(core, file_name, sizeof file_name) == 8 &&
                          strcmp(file_name, "CORE.txt") == 0,
                      "the file name of CORE is not CORE.txt");
    size = velmocore_record_file_bytes(core, bytes, sizeof bytes);
    failures += check(size == (size_t)core->hlength + core->length,
                      "a record file is not the header block and the payload");
    memset(&parsed, 0, sizeof parsed);
    failures += check(size <= sizeof bytes && velmocore_parse_record(&parsed, bytes, size, NULL) == 0 &&
                          is_core(&parsed) && parsed.hlength == core->hlength,
                      "the bytes of CORE's record file do not parse back into CORE");
    velmocore_record_clear(&parsed);
    return failures;
}

/* Writes CORE into `dir` and reads the file back. */
static int write_and_read(const char* dir, const velmodata* core) {
    int failures = 0;
    velmocore_problem problem;
    velmodata read;
    char path[4096];
    if (velmocore_prepare_directory(dir, &problem) != 0 ||
        velmocore_write_record_file(dir, core, 1, path, sizeof path, &problem) != 0) {
        fprintf(stderr, "consumer_core: %s\n", problem.message);
        return 1;
    }
    failures += check(velmocore_write_record_file(dir, core, 0, NULL, 0, &problem) == 1,
                      "an existing record file was replaced without being asked to");
    memset(&read, 0, sizeof read);
    failures += check(velmocore_read_record_file(&read, path, &problem) == 0 && is_core(&read),
                      "the record file written does not read back as CORE");
    velmocore_record_clear(&read);
    if (failures == 0) printf("consumer_core: wrote %s\n", path);
    return failures;
}

/* Receives from the device on `path` until END; CORE must come, good. */
static int receive_core(const char* path) {
    velmocore_problem problem;
    velmocore_receiver* receiver;
    velmodata record;
    int32_t fd;
    int found = 0;
    int failures = 0;
    const int32_t lock = velmocore_lock(path, &problem);
    if (lock < 0) {
        fprintf(stderr, "consumer_core: %s (exit %d)\n", problem.message, (int)problem.exit_code);
        return 1;
    }
    fd = velmo_open(path, 20);
    receiver = fd < 0 ? NULL : velmocore_receiver_new(fd, 20, path);
    if (receiver == NULL || velmocore_receive_opening(receiver, NULL, &problem) != 0) {
        fprintf(stderr, "consumer_core: no exchange opened on %s\n", path);
        failures = 1;
    }
    memset(&record, 0, sizeof record);
    while (failures == 0) {
        velmocore_verdict verdict;
        if (velmocore_receive_record(receiver, &record, velmo_empty_status_callback, &verdict,
                                     &problem) != 0) {
            fprintf(stderr, "consumer_core: %s\n", problem.message);
            failures = 1;
            break;
        }
        if (record.format == VELMO_FMT_END) break;
        failures += check(verdict.keep == 1, "a record came damaged");
        if (is_core(&record)) {
            found = 1;
            failures += check(verdict.check == VELMOCORE_CHECK_OK &&
                                  strcmp(verdict.check_word, "ok") == 0,
                              "CORE's check byte was not found good");
        }
        velmocore_receiver_kept(receiver, &record);
    }
    velmocore_record_clear(&record);
    velmocore_receiver_free(receiver);
    if (fd >= 0) velmo_close(fd);
    velmocore_unlock(lock);
    if (failures == 0 && !found) failures += check(0, "the device did not send CORE");
    if (failures == 0) printf("consumer_core: received CORE from %s\n", path);
    return failures;
}

int main(int argc, char** argv) {
    int failures = outcomes_and_checks();
    velmodata core;
    memset(&core, 0, sizeof core);
    failures += record_and_file_bytes(&core);
    if (failures == 0 && argc > 1) failures += write_and_read(argv[1], &core);
    if (failures == 0 && argc > 2) failures += receive_core(argv[2]);
    velmocore_record_clear(&core);
    if (failures == 0) printf("consumer_core: ok (libvelmo-core %s)\n", VELMO_VERSION_STRING);
    return failures == 0 ? 0 : 1;
}
