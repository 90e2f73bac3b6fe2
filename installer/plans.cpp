// Reading a setup file into a plan (builder/extract_plan.h), the stub's --list and --check, and
// the exit status of each kind of error.

#include <exception>
#include <string>
#include <vector>

#include "builder/extract_plan.h"
#include "installer/install.h"
#include "internal.h"

namespace pondrel::installer {

namespace fs = std::filesystem;

namespace {

// Refuses the setup file when the plan does, in the stub's words: a clash of names is told as
// refusing the installation, also when the plan is an extraction's; a path too long is told as
// what the run does.
void RefuseIfRefused(const std::string& setup, const Plan& plan, bool extraction) {
    switch (plan.targets.refusal) {
        case Refusal::None:
            return;
        case Refusal::NamesNoFile:
            throw ERefused(
                setup, RefusalText(plan.targets, plan.contents.Entries) + "; nothing extracted");
        case Refusal::FolderOfAnother:
            throw ERefused(
                setup, RefusalText(plan.targets, plan.contents.Entries) + "; nothing installed");
        case Refusal::TooLong:
            throw ERefused(setup, RefusalText(plan.targets, plan.contents.Entries) +
                                      (extraction ? "; nothing extracted" : "; nothing installed"));
    }
}

}  // namespace

Plan ReadPlan(Stream& file, const Places& places) {
    Plan plan;
    plan.contents = ReadSetupFile(file);
    PlanRules rules;
    const NameBases bases(places);
    rules.place = [&](const SetupFileEntry& entry) {
        try {
            return InstallTarget(entry.OutputName, bases);
        } catch (const ERefused& e) {
            throw ERefused(file.Name(), e.what());
        }
    };
    rules.root = places.root.native();
    rules.top = places.root.native();
    rules.same = SameTarget::EachInTurn;
    plan.targets = MakePlan(plan.contents.Entries, rules);
    RefuseIfRefused(file.Name(), plan, false);
    return plan;
}

Plan ReadExtractPlan(Stream& file, const fs::path& folder) {
    Plan plan;
    plan.contents = ReadSetupFile(file);
    plan.targets = PlanExtraction(plan.contents.Entries, folder);
    RefuseIfRefused(file.Name(), plan, true);
    return plan;
}

void CheckBlocks(Stream& file, const Plan& plan) {
    for (const SetupFileEntry& entry : plan.contents.Entries) {
        VerifyEntry(file, entry);
        VerifyDigest(file, entry);
    }
}

std::vector<std::string> ListLines(const Plan& plan) {
    return ListingLines(plan.contents);
}

std::string CheckLine(const std::string& setup_name, Stream& file, const Plan& plan) {
    CheckBlocks(file, plan);
    return setup_name + ": " + Count(plan.contents.Entries.size(), "entry", "entries") +
           ", every block sound" + CheckedBy(plan.contents);
}

int StatusOf(const std::exception& e) {
    const auto* error = dynamic_cast<const Error*>(&e);
    return error != nullptr ? StatusOf(error->Kind()) : kFailed;
}

}  // namespace pondrel::installer
