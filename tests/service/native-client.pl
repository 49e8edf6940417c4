#!/usr/bin/perl
# Linux-native load for the service tests (run from a Wine test through start.exe /unix). Loopback only.
#   native-client.pl refused PORT COUNT PARALLEL OUT   COUNT clients, PARALLEL at a time, each sends the
#                                                      client hello and reads until the service closes
#   native-client.pl timewait COUNT OUT                COUNT connections to a listener of its own, each
#                                                      closed by the client first: COUNT TIME_WAIT rows
#   native-client.pl rows PORT OUT                     counts TIME_WAIT rows of PORT's own end (the
#                                                      service's) and of its peers' ends
#   native-client.pl hold PORT COUNT SECONDS OUT       connects as fast as it can for SECONDS, keeping up
#                                                      to COUNT connections open (the oldest closed first)
#   native-client.pl cycle PORT SECONDS OUT            connects and closes at once, as fast as it can
#   native-client.pl pairs COUNT SECONDS OUT           COUNT connections to a listener of its own, held
#                                                      for SECONDS: established rows of no Windows process
# Each mode writes one line "key=value ..." to OUT.tmp and renames it to OUT when done, so that the
# Wine side can wait for OUT to appear. hold, cycle and pairs end early when OUT.stop appears. Every
# socket wait is bounded.
use strict;
use warnings;
use IO::Select;
use IO::Socket::INET;
use Time::HiRes qw(time);

my $kHello = 'tavROUI Client Hello';
my $kWaitSeconds = 15;

sub finish
{
    my ($out, $line) = @_;
    open(my $fh, '>', "$out.tmp") or die "cannot write $out.tmp: $!";
    print $fh "$line\n";
    close($fh);
    rename("$out.tmp", $out) or die "cannot rename to $out: $!";
}

# TIME_WAIT rows whose local end (the service's side) or remote end (a client's side) is the port.
sub rows
{
    my ($port, $out) = @_;
    my $hex = sprintf(':%04X', $port);
    my ($local, $remote) = (0, 0);
    open(my $fh, '<', '/proc/net/tcp') or die "cannot read /proc/net/tcp: $!";
    <$fh>;
    while (my $line = <$fh>)
    {
        my @fields = split(' ', $line);
        next unless defined $fields[3] && $fields[3] eq '06';
        $local++ if $fields[1] =~ /\Q$hex\E$/;
        $remote++ if $fields[2] =~ /\Q$hex\E$/;
    }
    close($fh);
    finish($out, sprintf('service_timewait=%d client_timewait=%d timewait=%d', $local, $remote, count_time_wait()));
}

sub count_time_wait
{
    my $rows = 0;
    for my $table ('/proc/net/tcp', '/proc/net/tcp6')
    {
        open(my $fh, '<', $table) or next;
        <$fh>;
        while (my $line = <$fh>)
        {
            my @fields = split(' ', $line);
            $rows++ if defined $fields[3] && $fields[3] eq '06';
        }
        close($fh);
    }
    return $rows;
}

# Clients that greet the service and read whatever comes until it closes; the service refuses them,
# so "answered" counts the ones that got any byte back (it should stay 0).
sub refused
{
    my ($port, $count, $parallel, $out) = @_;
    my $started = 0;
    my ($done, $answered, $failed) = (0, 0, 0);
    my $select = IO::Select->new();
    my %deadline;
    my $t0 = time();
    while ($done + $failed < $count)
    {
        while ($started < $count && $select->count() < $parallel)
        {
            $started++;
            my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp',
                                          Timeout => $kWaitSeconds);
            if (!$s)
            {
                $failed++;
                next;
            }
            syswrite($s, $kHello);
            $select->add($s);
            $deadline{fileno($s)} = time() + $kWaitSeconds;
        }
        for my $s ($select->can_read(0.5))
        {
            my $buffer;
            my $n = sysread($s, $buffer, 4096);
            if (defined $n && $n > 0)
            {
                $answered++;
                next;
            }
            $select->remove($s);
            delete $deadline{fileno($s)};
            close($s);
            $done++;
        }
        my $now = time();
        for my $s ($select->handles())
        {
            next if $deadline{fileno($s)} > $now;
            $select->remove($s);
            delete $deadline{fileno($s)};
            close($s);
            $failed++;
        }
    }
    finish($out, sprintf('closed=%d answered=%d failed=%d seconds=%.2f timewait=%d', $done, $answered, $failed,
                         time() - $t0, count_time_wait()));
}

sub timewait
{
    my ($count, $out) = @_;
    my $listener = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 128, Proto => 'tcp',
                                         ReuseAddr => 1) or die "listen: $!";
    my $port = $listener->sockport();
    my $made = 0;
    my $t0 = time();
    for (1 .. $count)
    {
        my $client = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp',
                                           Timeout => $kWaitSeconds) or last;
        my $server = $listener->accept() or last;
        close($client);  # the client's FIN goes first: its end keeps the TIME_WAIT row
        my $buffer;
        sysread($server, $buffer, 1);
        close($server);
        $made++;
    }
    finish($out, sprintf('made=%d seconds=%.2f timewait=%d', $made, time() - $t0, count_time_wait()));
}

# Connections that say nothing; "hold" keeps up to $count of them, "cycle" ($count 0) closes each at once.
sub flood
{
    my ($port, $count, $seconds, $out) = @_;
    my @open;
    my ($made, $failed) = (0, 0);
    my $t0 = time();
    while (time() - $t0 < $seconds && !($made % 64 == 0 && -e "$out.stop"))
    {
        my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp', Timeout => 1);
        if (!$s)
        {
            $failed++;
            next;
        }
        $made++;
        push(@open, $s);
        close(shift(@open)) while @open > $count;
    }
    my $held = scalar(@open);
    close($_) for @open;
    unlink("$out.stop");
    finish($out, sprintf('made=%d failed=%d held=%d seconds=%.2f', $made, $failed, $held, time() - $t0));
}

sub pairs
{
    my ($count, $seconds, $out) = @_;
    my $listener = IO::Socket::INET->new(LocalAddr => '127.0.0.1', LocalPort => 0, Listen => 1024, Proto => 'tcp',
                                         ReuseAddr => 1) or die "listen: $!";
    my $port = $listener->sockport();
    my @held;
    for (1 .. $count)
    {
        my $client = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port, Proto => 'tcp',
                                           Timeout => $kWaitSeconds) or last;
        my $server = $listener->accept() or last;
        push(@held, $client, $server);
    }
    my $made = scalar(@held) / 2;
    # Announced before the hold, so that the Wine side measures while the rows are there.
    open(my $fh, '>', "$out.ready.tmp") or die "cannot write $out.ready.tmp: $!";
    print $fh "made=$made\n";
    close($fh);
    rename("$out.ready.tmp", "$out.ready");
    my $t0 = time();
    select(undef, undef, undef, 0.1) while time() - $t0 < $seconds && !-e "$out.stop";
    close($_) for @held;
    unlink("$out.stop");
    finish($out, sprintf('made=%d seconds=%.1f', $made, time() - $t0));
}

my $mode = shift(@ARGV) // '';
if ($mode eq 'refused' && @ARGV == 4)
{
    refused(@ARGV);
}
elsif ($mode eq 'rows' && @ARGV == 2)
{
    rows(@ARGV);
}
elsif ($mode eq 'timewait' && @ARGV == 2)
{
    timewait(@ARGV);
}
elsif ($mode eq 'hold' && @ARGV == 4)
{
    flood(@ARGV);
}
elsif ($mode eq 'cycle' && @ARGV == 3)
{
    flood($ARGV[0], 0, $ARGV[1], $ARGV[2]);
}
elsif ($mode eq 'pairs' && @ARGV == 3)
{
    pairs(@ARGV);
}
else
{
    die "usage: $0 refused PORT COUNT PARALLEL OUT | timewait COUNT OUT | rows PORT OUT | hold PORT COUNT SECONDS OUT"
        . " | cycle PORT SECONDS OUT | pairs COUNT SECONDS OUT\n";
}
