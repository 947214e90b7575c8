// darovo/trading: the trading-venue rule of the plan check. Bots may read
// market data from exchanges and brokers but never place orders, so a step's
// web request to a listed venue may only read. Owns the one list of venue
// domains, which the runner's start line also carries as tradingDomains.
#pragma once

#include <array>
#include <string_view>

namespace tessivar::darovo::plan {

// Lower case, no trailing dot; each covers itself and every name under it.
inline constexpr std::array<std::string_view, 66> kTradingDomains = {
    // Cryptocurrency exchanges.
    "binance.com",
    "binance.us",
    "coinbase.com",
    "kraken.com",
    "bitfinex.com",
    "bitstamp.net",
    "gemini.com",
    "okx.com",
    "bybit.com",
    "kucoin.com",
    "huobi.com",
    "htx.com",
    "gate.io",
    "bitget.com",
    "mexc.com",
    "crypto.com",
    "bitmex.com",
    "deribit.com",
    "bittrex.com",
    "poloniex.com",
    "bithumb.com",
    "upbit.com",
    "bitflyer.com",
    "coincheck.com",
    "bitso.com",
    "bitpanda.com",
    "luno.com",
    "phemex.com",
    "lbank.com",
    "bingx.com",
    "whitebit.com",
    "ascendex.com",
    "probit.com",
    "coinex.com",
    "hitbtc.com",
    "bitmart.com",
    "dydx.exchange",
    "btcturk.com",
    "bitvavo.com",
    "independentreserve.com",
    // Stock, options and currency brokers and their trading interfaces.
    "interactivebrokers.com",
    "ibkr.com",
    "alpaca.markets",
    "tradier.com",
    "tdameritrade.com",
    "schwab.com",
    "etrade.com",
    "fidelity.com",
    "robinhood.com",
    "webull.com",
    "tastytrade.com",
    "tradestation.com",
    "oanda.com",
    "fxcm.com",
    "ig.com",
    "saxobank.com",
    "degiro.com",
    "etoro.com",
    "plus500.com",
    "pepperstone.com",
    "icmarkets.com",
    "forex.com",
    "firstrade.com",
    "moomoo.com",
    "tradezero.com",
    "trading212.com",
};

// The host (surrounding Unicode white space and trailing dots dropped, ASCII
// letters compared without case) is a listed domain or lies under one.
bool is_trading_host(std::string_view host);

// A trading host takes only GET and HEAD (any case); other hosts any method.
bool trading_request_allowed(std::string_view host, std::string_view method);

}  // namespace tessivar::darovo::plan
