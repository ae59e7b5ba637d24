#pragma once
// A one-node Slurm cluster of its own, for a test or a benchmark: its own munge daemon and key,
// slurmctld and slurmd in the foreground on free loopback ports, the node "localhost" with a
// given number of processors, every state, spool, pid and log file in a temporary folder. The
// daemons are stopped when the object goes; started under `setpriv --pdeathsig KILL` where
// that is at hand, they go with this process however it ends.
//
// Up() says whether the cluster answers with an idle node; Why() says why not (a daemon that is
// missing or would not start, with the end of its log). By default tasks are bound to the
// processors Slurm gives them (task/affinity) and a job array may have Slurm's default 1,001
// tasks; SlurmClusterOptions sets a cluster that binds nothing or allows fewer.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FreePorts.h"

extern char** environ;

struct SlurmClusterOptions {
    int cpus = 4;
    bool bindTasks = true;   // false: TaskPlugin=task/none, every task sees the whole node
    int maxArraySize = 0;    // 0: Slurm's default
};

class SlurmCluster {
public:
    explicit SlurmCluster(int cpus = 4) : SlurmCluster(SlurmClusterOptions{cpus}) {}
    explicit SlurmCluster(const SlurmClusterOptions& options)
    {
        const int cpus = options.cpus;
        namespace fs = std::filesystem;
        for (const char* program : {"/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd"})
            if (::access(program, X_OK) != 0) {
                why_ = std::string(program) + " is not installed (scripts/install-deps)";
                return;
            }
        if (!Run("for p in sbatch squeue sinfo scancel; do command -v $p >/dev/null || echo missing; done").empty()) {
            why_ = "Slurm's client programs are not installed (scripts/install-deps)";
            return;
        }
        std::string pattern = (fs::temp_directory_path() / "kvd-slurm-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            why_ = "no temporary folder";
            return;
        }
        dir_ = pattern;
        for (const char* sub : {"munge", "state", "spool", "log"})
            fs::create_directories(dir_ / sub);
        ::chmod((dir_ / "munge").c_str(), 0700);
        // The munge key: random bytes only its daemon may read.
        {
            std::random_device random;
            std::string key(1024, '\0');
            for (char& c : key)
                c = static_cast<char>(random());
            std::ofstream(dir_ / "munge/munge.key", std::ios::binary) << key;
            ::chmod((dir_ / "munge/munge.key").c_str(), 0400);
        }
        const uint16_t ports = FreeLoopbackPorts(2);
        if (ports == 0) {
            why_ = "no free loopback ports";
            return;
        }
        const std::string user = Run("id -un");
        const std::string me = user.empty() ? "root" : user.substr(0, user.find('\n'));
        const std::string d = dir_.string();
        conf_ = dir_ / "slurm.conf";
        std::ofstream(conf_) << "ClusterName=kvdtest\n"
                             << "SlurmctldHost=localhost(127.0.0.1)\n"
                             << "SlurmctldPort=" << ports << "\nSlurmdPort=" << ports + 1 << "\n"
                             << "SlurmUser=" << me << "\nSlurmdUser=" << me << "\n"
                             << "AuthType=auth/munge\nCredType=cred/munge\n"
                             << "AuthInfo=socket=" << d << "/munge/socket\n"
                             << "StateSaveLocation=" << d << "/state\nSlurmdSpoolDir=" << d << "/spool\n"
                             << "SlurmctldPidFile=" << d << "/slurmctld.pid\nSlurmdPidFile=" << d << "/slurmd.pid\n"
                             << "SlurmctldLogFile=" << d << "/log/slurmctld.log\nSlurmdLogFile=" << d
                             << "/log/slurmd.log\n"
                             << "ProctrackType=proctrack/linuxproc\nTaskPlugin="
                             << (options.bindTasks ? "task/affinity" : "task/none") << "\n"
                             << (options.maxArraySize > 0 ? "MaxArraySize=" + std::to_string(options.maxArraySize) + "\n"
                                                          : std::string())
                             << "SelectType=select/cons_tres\nSelectTypeParameters=CR_CPU\n"
                             << "MpiDefault=none\nReturnToService=2\nMailProg=/bin/true\n"
                             << "JobCompType=jobcomp/none\nAccountingStorageType=accounting_storage/none\n"
                             << "JobAcctGatherType=jobacct_gather/none\nSlurmdParameters=config_overrides\n"
                             << "NodeName=localhost NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\n"
                             << "PartitionName=survey Nodes=localhost Default=YES MaxTime=INFINITE State=UP\n";

        munged_ = Spawn({"/usr/sbin/munged", "-F", "-f", "--socket=" + d + "/munge/socket",
                         "--key-file=" + d + "/munge/munge.key", "--pid-file=" + d + "/munge/munged.pid",
                         "--log-file=" + d + "/log/munged.log", "--seed-file=" + d + "/munge/seed"},
                        dir_ / "log/munged.out");
        if (!WaitFor([&] { return fs::exists(dir_ / "munge/socket") || Ended(munged_); })) {
            why_ = "munged did not start: " + Tail(dir_ / "log/munged.out") + Tail(dir_ / "log/munged.log");
            return;
        }
        if (Ended(munged_)) {
            why_ = "munged ended: " + Tail(dir_ / "log/munged.out") + Tail(dir_ / "log/munged.log");
            return;
        }
        ctld_ = Spawn({"/usr/sbin/slurmctld", "-D", "-i", "-f", conf_.string()}, dir_ / "log/slurmctld.out");
        slurmd_ = Spawn({"/usr/sbin/slurmd", "-D", "-N", "localhost", "-f", conf_.string()}, dir_ / "log/slurmd.out");
        // Up once the node is idle (or mixed: a job of another run on it, which cannot be).
        const bool idle = WaitFor([&] {
            return Ended(ctld_) || Ended(slurmd_) || Run(Environment() + "sinfo -h -o %t 2>/dev/null").starts_with("idle");
        });
        if (!idle || Ended(ctld_) || Ended(slurmd_)) {
            why_ = "the Slurm daemons did not start: slurmctld: " + Tail(dir_ / "log/slurmctld.out") +
                   " slurmd: " + Tail(dir_ / "log/slurmd.out");
            return;
        }
        up_ = true;
    }

    ~SlurmCluster()
    {
        if (up_)
            Run(Environment() + "scancel --quiet --user=\"$(id -un)\" 2>/dev/null");
        for (pid_t* pid : {&slurmd_, &ctld_, &munged_})
            Stop(*pid);
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    SlurmCluster(const SlurmCluster&) = delete;
    SlurmCluster& operator=(const SlurmCluster&) = delete;

    bool Up() const { return up_; }
    const std::string& Why() const { return why_; }
    // Shell text naming the cluster to Slurm's programs, put before a command.
    std::string Environment() const { return "SLURM_CONF='" + conf_.string() + "' "; }

    // The output of a shell command.
    static std::string Run(const std::string& command)
    {
        std::string text;
        std::FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, n);
        ::pclose(pipe);
        return text;
    }

private:
    // Bounded: a daemon that takes longer than a minute to answer is taken for one that cannot.
    template <typename Condition>
    static bool WaitFor(Condition&& ready)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= end)
                return ready();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    pid_t Spawn(std::vector<std::string> argv, const std::filesystem::path& log)
    {
        if (::access("/usr/bin/setpriv", X_OK) == 0)
            argv.insert(argv.begin(), {"/usr/bin/setpriv", "--pdeathsig", "KILL", "--"});
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!std::string(*e).starts_with("SLURM_CONF="))
                env.emplace_back(*e);
        env.push_back("SLURM_CONF=" + conf_.string());
        std::vector<char*> args, envp;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    static bool Ended(pid_t& pid)
    {
        if (pid <= 0)
            return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
        return false;
    }

    static void Stop(pid_t& pid)
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!Ended(pid) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    static std::string Tail(const std::filesystem::path& file)
    {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 600 ? text.substr(text.size() - 600) : text;
    }

    std::filesystem::path dir_;
    std::filesystem::path conf_;
    pid_t munged_ = -1, ctld_ = -1, slurmd_ = -1;
    bool up_ = false;
    std::string why_;
};
